% The smallest maps give their exact values, class and size.
B = keltrix(single([3.0, -3.0]));
bits_equal(B, typecast(uint32([hex2dec('40400000'), hex2dec('40521FB6')]), 'single'), '1x2');
B = keltrix(single([3.0; -3.0]));
bits_equal(B, typecast(uint32([hex2dec('40400000'); hex2dec('40521FB6')]), 'single'), '2x1');
bits_equal(keltrix(single(-0)), single(0), '1x1 negative zero');

% A smooth map comes back as it was; a wrapped ramp comes back continuous.
[c, r] = meshgrid(0:29, 0:19);
smooth = single(0.3 * r - 0.2 * c);
bits_equal(keltrix(smooth), smooth, 'smooth map');
ramp = 0.9 * r + 0.5 * c;
B = keltrix(single(angle(exp(1i * ramp))));
turns = (double(B) - ramp) / (2 * pi);
assert(max(abs(turns(:) - turns(1))) < 1e-4, 'wrapped ramp not unwrapped');
printf('test_values passed\n');
