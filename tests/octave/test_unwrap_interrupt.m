% Ctrl-C (SIGINT) during a long keltrix_unwrap call, on a double A (so on a
% converted copy), stops it within a short while with keltrix:cancelled;
% the call takes no draws from keltrix_unwrap's sequence.
A = pi * (2 * rand(8192) - 1);
expect_interrupted(@() keltrix_unwrap(A, 'Threads', 4));
clear A;
rand('seed', 5);
C = single(pi * (2 * rand(7, 9) - 1));
bits_equal(keltrix_unwrap(C), reference_unwrap(C, 1, 0), 'first call after the interrupted one');
printf('test_unwrap_interrupt passed\n');
