% Extra arguments are ignored, ans is set, empty maps give empty results.
rand('seed', 3);
A = single(pi * (2 * rand(6, 5) - 1));
expected = reference_unwrap(A, 1, 0);
bits_equal(keltrix(A, 'ignored', 42, {}), expected, 'extra arguments');
keltrix(A);
bits_equal(ans, reference_unwrap(A, 1, 30), 'ans');

for shape = {[0 0], [0 5], [5 0], [0 3 3], [3 3 0]}
  sz = shape{1};
  B = keltrix(zeros(sz, 'single'));
  assert(isa(B, 'single') && isequal(size(B), sz), 'empty %s', mat2str(sz));
end
% Empty maps draw nothing: the next call continues as before.
bits_equal(keltrix(A), reference_unwrap(A, 1, 60), 'after empty maps');
printf('test_arguments passed\n');
