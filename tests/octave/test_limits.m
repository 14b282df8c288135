% Maps beyond the engine's 32-bit counts, and maps whose working memory
% cannot be had, give their errors instead of a crash.
[~, meminfo] = system('grep MemTotal /proc/meminfo');
kib = sscanf(meminfo, 'MemTotal: %d');
% 32769 x 32769 has more than 2^31 - 1 neighbour pairs.
A = zeros(32769, 32769, 'single');
expect_error('keltrix:tooLarge', @() keltrix(A));
clear A;
if kib < 100 * 2^20
  % 32768 x 32768 is within the counts but needs about 120 GB to work in.
  A = zeros(32768, 32768, 'single');
  expect_error('keltrix:outOfMemory', @() keltrix(A));
  clear A;
else
  printf('skipping the out-of-memory case: the machine has %d KiB\n', kib);
end
B = keltrix(single([3.0, -3.0]));
assert(B(2) == single(-3.0) + single(2 * pi), 'module broken after the errors');
printf('test_limits passed\n');
