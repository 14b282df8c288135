% Ctrl-C (SIGINT) during a long keltrix_unwrap call, on a double A (so on a
% converted copy), stops it within a short while with keltrix:cancelled;
% the call takes no draws from keltrix_unwrap's sequence.
A = pi * (2 * rand(8192) - 1);
system(sprintf('(sleep 1; kill -INT %d) &', getpid()));
t = tic;
try
  B = keltrix_unwrap(A, 'Threads', 4);
  error('test:noInterrupt', 'the call of %.1f s finished before the interrupt', toc(t));
catch err
  elapsed = toc(t);
  if strcmp(err.identifier, 'test:noInterrupt')
    rethrow(err);
  end
  assert(strcmp(err.identifier, 'keltrix:cancelled'), 'got %s: %s', err.identifier, err.message);
  assert(elapsed < 3, 'stopped only after %.2f s', elapsed);
end
clear A B;
rand('seed', 5);
C = single(pi * (2 * rand(7, 9) - 1));
bits_equal(keltrix_unwrap(C), reference_unwrap(C, 1, 0), 'first call after the interrupted one');
printf('test_unwrap_interrupt passed\n');
