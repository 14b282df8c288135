function two_outputs(A, f)
% Asks keltrix (or the function F) for two results.
  if nargin < 2
    f = @keltrix;
  end
  [a, b] = f(A);
end
