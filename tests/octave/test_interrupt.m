% Ctrl-C (SIGINT) during a long call stops it within a short while with the
% error keltrix:cancelled, and the call takes no draws: the next call gives
% the result of a fresh session's first call.
A = single(pi * (2 * rand(8192) - 1));
expect_interrupted(@() keltrix(A));
clear A;
rand('seed', 5);
C = single(pi * (2 * rand(7, 9) - 1));
bits_equal(keltrix(C), reference_unwrap(C, 1, 0), 'first call after the interrupted one');
printf('test_interrupt passed\n');
