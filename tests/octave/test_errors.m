% Every argument outside the contract gives its own error, and the module
% keeps working afterwards.
expect_error('keltrix:notEnoughInputs', @() keltrix());
expect_error('keltrix:tooManyOutputs', @() two_outputs(single(1)));
msg = expect_error('keltrix:invalidInput', @() keltrix(ones(3)));
assert(~isempty(strfind(msg, 'single(A)')), 'no hint for a double map: %s', msg);
assert(~isempty(strfind(msg, '3x3 double')), 'does not say what was given: %s', msg);
msg = expect_error('keltrix:invalidInput', @() keltrix(single(ones(2) + 1i)));
assert(~isempty(strfind(msg, 'complex')), 'does not say complex: %s', msg);
expect_error('keltrix:invalidInput', @() keltrix(ones(2, 2, 2, 2, 'single')));
expect_error('keltrix:invalidInput', @() keltrix(ones(2, 2, 2)));
expect_error('keltrix:invalidInput', @() keltrix(sparse(ones(3))));
expect_error('keltrix:invalidInput', @() keltrix(int16([1 2; 3 4])));
expect_error('keltrix:invalidInput', @() keltrix('text'));
expect_error('keltrix:invalidInput', @() keltrix({single(1)}));
expect_error('keltrix:invalidInput', @() keltrix(true(3)));
% The host puts "keltrix: " before the message; the message does not repeat it.
msg = expect_error('keltrix:notEnoughInputs', @() keltrix());
assert(isempty(strfind(msg, 'keltrix: keltrix:')), 'the prefix twice: %s', msg);
% Errors draw nothing: a later call starts the sequence afresh.
A = single([0.5, -2.9; 2.8, 0.1]);
bits_equal(keltrix(A), reference_unwrap(A, 1, 0), 'after errors');
printf('test_errors passed\n');
