% Every argument of keltrix_unwrap outside its contract gives its own error
% identifier and words, takes no draws and leaves the module working.
rand('seed', 41);
A = single(pi * (2 * rand(5, 6) - 1));
V = single(pi * (2 * rand(4, 5, 3) - 1));
M = true(5, 6);
cases = {
  % identifier, arguments, words the message holds
  'keltrix:notEnoughInputs', {}, {'keltrix_unwrap(A, Name, Value'}
  'keltrix:invalidInput', {int16(A)}, {'5x6 int16'}
  'keltrix:invalidInput', {complex(A, A)}, {'complex single', 'angle(A)'}
  'keltrix:invalidInput', {sparse(double(A))}, {'sparse double', 'full(A)'}
  'keltrix:invalidInput', {ones(2, 2, 2, 2)}, {'2x2x2x2 double'}
  'keltrix:invalidInput', {true(3)}, {'3x3 logical'}
  'keltrix:invalidInput', {'text'}, {'1x4 char'}
  'keltrix:invalidInput', {{A}}, {'1x1 cell'}
  'keltrix:invalidOptionName', {A, 5, 1}, {'argument 2', '1x1 double', 'name-value pairs'}
  'keltrix:invalidOptionName', {A, {'Mask'}, M}, {'argument 2', '1x1 cell'}
  'keltrix:invalidOptionName', {A, ['Ma'; 'sk'], M}, {'2x2 char'}
  'keltrix:invalidOptionName', {A, 'Seed', 1, struct('Mask', M), 1}, {'argument 4', '1x1 struct'}
  'keltrix:unknownOption', {A, 'Foo', 1}, {'''Foo'' is not an option', '''Mask'', ''Quality'', ''Periodic'' (or ''WrapAround''), ''Threads'' and ''Seed'''}
  'keltrix:unknownOption', {A, '', 1}, {''''' is not'}
  'keltrix:unknownOption', {A, 'Masks', M}, {'''Masks'''}
  'keltrix:unknownOption', {A, 'Qualities', M}, {'''Qualities'''}
  'keltrix:unknownOption', {A, repmat('Mask', 1, 30), M}, {'is not an option'}
  'keltrix:missingOptionValue', {A, 'Mask'}, {'''Mask'' has no value'}
  'keltrix:missingOptionValue', {A, 'Seed', 1, 'th'}, {'''Threads'' has no value'}
  'keltrix:invalidOptionValue', {A, 'Mask', true(6, 5)}, {'''Mask''', '6x5 logical', '5x6 A'}
  'keltrix:invalidOptionValue', {A, 'Mask', true(5, 6, 2)}, {'5x6x2 logical'}
  'keltrix:invalidOptionValue', {A, 'Mask', complex(double(M), 1)}, {'complex double'}
  'keltrix:invalidOptionValue', {A, 'Mask', sparse(M)}, {'sparse logical'}
  'keltrix:invalidOptionValue', {A, 'Mask', {M}}, {'1x1 cell'}
  'keltrix:invalidOptionValue', {A, 'Mask', repmat('a', 5, 6)}, {'5x6 char'}
  'keltrix:invalidOptionValue', {A, 'Mask', [NaN(1, 6); ones(4, 6)]}, {'NaN'}
  'keltrix:invalidOptionValue', {A, 'Quality', ones(6, 5)}, {'''Quality''', '6x5 double', '5x6 A', 'more reliable'}
  'keltrix:invalidOptionValue', {A, 'Quality', single(ones(5, 6, 2))}, {'5x6x2 single'}
  'keltrix:invalidOptionValue', {A, 'Quality', complex(ones(5, 6), 1)}, {'complex double'}
  'keltrix:invalidOptionValue', {A, 'Quality', sparse(ones(5, 6))}, {'sparse double'}
  'keltrix:invalidOptionValue', {A, 'Quality', repmat('a', 5, 6)}, {'5x6 char'}
  'keltrix:invalidOptionValue', {A, 'Quality', {ones(5, 6)}}, {'1x1 cell'}
  'keltrix:invalidQuality', {A, 'Quality', [ones(1, 6); 1 1 NaN 1 1 1; ones(3, 6)]}, {'Quality(2, 3) is NaN where A is valid', 'finite and 0 or more'}
  'keltrix:invalidQuality', {A, 'Quality', -int16(ones(5, 6))}, {'Quality(1, 1) is -1 where'}
  'keltrix:invalidQuality', {A, 'Quality', [1e39 * ones(5, 1), ones(5, 5)]}, {'Quality(1, 1) is Inf as single (1e+39) where'}
  'keltrix:invalidQuality', {V, 'Quality', cat(3, ones(4, 5), [ones(1, 5); 1 1 -Inf 1 1; ones(2, 5)], ones(4, 5))}, {'Quality(2, 3, 2) is -Inf where'}
  'keltrix:invalidQuality', {A, 'Quality', single(-ones(5, 6)), 'Mask', [false(1, 6); true(4, 6)]}, {'Quality(2, 1) is -1 where'}
  'keltrix:invalidOptionValue', {A, 'Periodic', [1 2]}, {'''Periodic''', 'holds 2'}
  'keltrix:invalidOptionValue', {A, 'Periodic', [true false true]}, {'1x3 logical'}
  'keltrix:invalidOptionValue', {V, 'Periodic', [true false]}, {'1x2 logical'}
  'keltrix:invalidOptionValue', {A, 'Periodic', []}, {'0x0 double'}
  'keltrix:invalidOptionValue', {A, 'Periodic', 'yes'}, {'1x3 char'}
  'keltrix:invalidOptionValue', {A, 'Periodic', NaN}, {'holds NaN'}
  'keltrix:invalidOptionValue', {A, 'Periodic', true(2)}, {'2x2 logical'}
  'keltrix:invalidOptionValue', {A, 'WrapAround', 2}, {'''WrapAround''', 'holds 2'}
  'keltrix:invalidOptionValue', {A, 'Threads', 0}, {'''Threads''', 'positive integer', '0 was given'}
  'keltrix:invalidOptionValue', {A, 'Threads', 2.5}, {'2.5 was given'}
  'keltrix:invalidOptionValue', {A, 'Threads', 4097}, {'4097 was given'}
  'keltrix:invalidOptionValue', {A, 'Threads', Inf}, {'Inf was given'}
  'keltrix:invalidOptionValue', {A, 'Threads', true}, {'1x1 logical'}
  'keltrix:invalidOptionValue', {A, 'Threads', '4'}, {'1x1 char'}
  'keltrix:invalidOptionValue', {A, 'Threads', [1 2]}, {'1x2 double'}
  'keltrix:invalidOptionValue', {A, 'Seed', -1}, {'''Seed''', '0 to 4294967295', '-1 was given'}
  'keltrix:invalidOptionValue', {A, 'Seed', 2^32}, {'4294967296 was given'}
  'keltrix:invalidOptionValue', {A, 'Seed', 1.5}, {'1.5 was given'}
  'keltrix:invalidOptionValue', {A, 'Seed', NaN}, {'NaN was given'}
  'keltrix:invalidOptionValue', {A, 'Seed', complex(1, 1)}, {'complex double'}
  'keltrix:invalidOptionValue', {A, 'Seed', int64(-5)}, {'-5 was given'}
  'keltrix:periodicAxisTooShort', {A(1:2, :), 'Periodic', true}, {'at least 3'}
  'keltrix:periodicAxisTooShort', {V(:, :, 1:2), 'Periodic', [false false true]}, {'at least 3'}
};
for i = 1:rows(cases)
  [id, args, words] = cases{i, :};
  msg = expect_error(id, @() keltrix_unwrap(args{:}));
  for w = words
    assert(~isempty(strfind(msg, w{1})), '%s (case %d): "%s" lacks "%s"', id, i, msg, w{1});
  end
  assert(isempty(strfind(msg, 'keltrix_unwrap: keltrix_unwrap:')), 'the prefix twice: %s', msg);
end
expect_error('keltrix:tooManyOutputs', @() two_outputs(A, @keltrix_unwrap));
% A value error names the option as it was given; the first fault found is
% the one reported, in the order of the arguments.
msg = expect_error('keltrix:invalidOptionValue', @() keltrix_unwrap(A, 'wrap', 3, 'Foo', 1));
assert(~isempty(strfind(msg, '''WrapAround''')), 'not named as given: %s', msg);
% None of them took a draw: the next call is a fresh session's first.
bits_equal(keltrix_unwrap(A), reference_unwrap(A, 1, 0), 'after the errors');
printf('test_unwrap_errors passed\n');
