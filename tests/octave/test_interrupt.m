% Ctrl-C (SIGINT) during a long call stops it within a short while with the
% error keltrix:cancelled, and the call takes no draws: the next call gives
% the result of a fresh session's first call.
A = single(pi * (2 * rand(8192) - 1));
system(sprintf('(sleep 1; kill -INT %d) &', getpid()));
t = tic;
try
  B = keltrix(A);
  error('test:noInterrupt', 'the call of %.1f s finished before the interrupt', toc(t));
catch err
  elapsed = toc(t);
  if strcmp(err.identifier, 'test:noInterrupt')
    rethrow(err);
  end
  assert(strcmp(err.identifier, 'keltrix:cancelled'), 'got %s: %s', err.identifier, err.message);
  assert(isempty(strfind(err.message, 'keltrix: keltrix:')), 'the prefix twice: %s', err.message);
  assert(elapsed < 3, 'stopped only after %.2f s', elapsed);
end
clear A B;
rand('seed', 5);
C = single(pi * (2 * rand(7, 9) - 1));
bits_equal(keltrix(C), reference_unwrap(C, 1, 0), 'first call after the interrupted one');
printf('test_interrupt passed\n');
