function two_outputs(A)
% Asks keltrix for two results.
  [a, b] = keltrix(A);
end
