% NaN and Inf pass through unchanged, and a call with them finishes.
rand('seed', 11);
A = single(pi * (2 * rand(10, 8) - 1));
A(3, 4) = NaN;
A(1, 1) = NaN;
A(7, 2) = Inf;
A(8, 6) = -Inf;
B = keltrix(A);
assert(isnan(B(3, 4)) && isnan(B(1, 1)), 'NaN not kept');
assert(B(7, 2) == Inf && B(8, 6) == -Inf, 'Inf not kept');
finite = isfinite(A);
assert(all(isfinite(B(finite))), 'finite input gave a non-finite result');
bits_equal(B, reference_unwrap(A, 1, 0), 'map with NaN and Inf');
% A NaN hole in a wrapped ramp: the pixels more than one away from it come
% back on the ramp.
[c, r] = meshgrid(0:39, 0:29);
surface = 0.8 * r - 0.6 * c;
A = single(angle(exp(1i * surface)));
A(12:13, 20) = NaN;
B = keltrix(A);
far = true(size(A));
far(11:14, 19:21) = false;
turns = (double(B) - surface) / (2 * pi);
turns = turns - round(turns(1, 1));
assert(all(abs(turns(far)) < 1e-4), 'pixels away from the hole are off the ramp');
assert(all(isnan(B(12:13, 20))), 'NaN hole not kept');

B = keltrix(NaN(5, 'single'));
assert(all(isnan(B(:))), 'all-NaN map');
printf('test_nonfinite passed\n');
