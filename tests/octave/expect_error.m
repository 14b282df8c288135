function message = expect_error(id, fn)
% Runs fn and fails unless it raises an error with identifier id.
  try
    fn();
  catch err
    assert(strcmp(err.identifier, id), 'expected error %s, got %s: %s', id, err.identifier, err.message);
    message = err.message;
    return;
  end
  error('test:noError', 'expected error %s, but the call succeeded', id);
end
