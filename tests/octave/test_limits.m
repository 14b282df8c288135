% Maps beyond the engine's 32-bit counts, and maps whose working memory
% cannot be had, give their errors instead of a crash.
% 32769 x 32769 has more than 2^31 - 1 neighbour pairs.
A = zeros(32769, 32769, 'single');
expect_error('keltrix:tooLarge', @() keltrix(A));
expect_error('keltrix:tooLarge', @() keltrix_unwrap(A));
clear A;
% 32768 x 32768 is within the counts; whether this machine can give its
% working memory is the engine's own judgement, asked of the reference tool.
[status, answer] = system(sprintf('"%s" --can-hold 32768 32768', getenv('KELTRIX_REFERENCE')));
assert(status == 0, 'unwrap_reference failed: %s', answer);
if strcmp(strtrim(answer), 'no')
  A = zeros(32768, 32768, 'single');
  expect_error('keltrix:outOfMemory', @() keltrix(A));
  expect_error('keltrix:outOfMemory', @() keltrix_unwrap(A, 'Seed', 1));
  clear A;
else
  printf('skipping the out-of-memory case: the machine can hold a 32768x32768 map\n');
end
B = keltrix(single([3.0, -3.0]));
assert(B(2) == single(-3.0) + single(2 * pi), 'module broken after the errors');
B = keltrix_unwrap([3.0, -3.0]);
assert(B(2) == single(-3.0) + single(2 * pi), 'keltrix_unwrap broken after the errors');
printf('test_limits passed\n');
