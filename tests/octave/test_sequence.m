% In a fresh process the draws start at the generator's first state, and
% every call continues where the previous one stopped.
A = single([0.0, 2.0, -2.3; 1.2, -3.1, -1.1; 2.4, -1.9, 0.1]);
bits_equal(keltrix(A), reference_unwrap(A, 1, 0), 'first call on the 3x3 map');

% A noisy map of border pixels only, whose result depends on the draws,
% shows the continuation.
rand('seed', 7);
noisy = single(pi * (2 * rand(2, 16) - 1));
first = keltrix(noisy);
second = keltrix(noisy);
bits_equal(first, reference_unwrap(noisy, 1, 9), 'second call');
bits_equal(second, reference_unwrap(noisy, 1, 9 + 32), 'third call');
assert(~isequal(typecast(first(:), 'uint32'), typecast(second(:), 'uint32')), ...
       'calls did not continue the sequence');
printf('test_sequence passed\n');
