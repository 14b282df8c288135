% A three-dimensional single array is unwrapped as a volume: the engine's
% bits, draws continuing one sequence, slices sharing one multiple of 2*pi.
rand('seed', 14);
V = single(pi * (2 * rand(7, 6, 5) - 1));
B = keltrix(V);
assert(isa(B, 'single') && isequal(size(B), [7 6 5]), 'size or class of a volume');
bits_equal(B, reference_unwrap(V, 1, 0), 'volume');
% 210 draws taken: the next call, a map, continues after them.
A = single(pi * (2 * rand(4, 9) - 1));
bits_equal(keltrix(A), reference_unwrap(A, 1, 210), 'map after a volume');
% An M x N x 1 array is a map in Octave and MATLAB alike.
bits_equal(keltrix(reshape(A, 4, 9, 1)), reference_unwrap(A, 1, 246), 'one slice');

% A field rising through many turns from slice to slice comes back whole.
[c, r, s] = meshgrid(0:19, 0:17, 0:15);
field = 0.3 * r - 0.2 * c + 1.1 * s;
B = keltrix(single(angle(exp(1i * field))));
turns = round((double(B) - field) / (2 * pi));
assert(all(turns(:) == turns(1)), 'slices unwrapped apart');

% NaN marks invalid voxels, which come back as they went in.
V(3, 3, 3) = NaN;
V(1, 2, 4) = -Inf;
B = keltrix(V);
assert(isnan(B(3, 3, 3)) && B(1, 2, 4) == -Inf, 'invalid voxels changed');
printf('test_volumes passed\n');
