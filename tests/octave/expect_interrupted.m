function expect_interrupted(call)
% Runs call() while SIGINT comes 1 s into it; fails unless the call stops
% within a short while with the error keltrix:cancelled.
  system(sprintf('(sleep 1; kill -INT %d) &', getpid()));
  t = tic;
  try
    call();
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
end
