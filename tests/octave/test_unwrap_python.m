% keltrix_unwrap gives the bits of the Python module's keltrix.unwrap for the
% same data and options: masks (MATLAB's sense against NumPy's), quality
% maps of every class, periodic axes, seeds, threads, double input and input
% folded into one turn. The
% calls without a seed continue one sequence in each (this fresh Octave's
% keltrix_unwrap, one fresh Python process), so the table keeps its order.
rand('seed', 31);
noise = @(varargin) single(pi * (2 * rand(varargin{:}) - 1));
A = noise(9, 14);
A(4, 5) = NaN;
keep = rand(9, 14) > 0.2;
[x, y] = meshgrid(linspace(-1, 1, 16), linspace(-1, 1, 12));
surface = 12 * (x.^2 + 0.6 * y.^2);
ring = single(angle(exp(1i * (surface + repmat(linspace(0, 2 * pi, 13)(1:12)', 1, 16)))));
volume = noise(7, 6, 5);
volume(3, 2, 4) = Inf;
ramp = single(repmat(0:0.3:1.2, 5, 1) + repmat((0:0.2:0.8)', 1, 5));
two_turns = ramp;
two_turns(3, 3) += 2 * 2 * pi;
three_turns = ramp;
three_turns(3, 3) -= 3 * 2 * pi;
far = double(noise(20, 24)) + 2 * pi * round(4 * rand(20, 24) - 2);  % +-1 or +-2 turns here and there
big = noise(600, 500);
coherence = single(0.2 + 0.8 * rand(9, 14));
coherence(4, 5) = NaN;  % where A is NaN: never used
bright = 1 + round(1000 * rand(600, 500));

cases = [
  option_case('no options', A)
  option_case('double A', double(noise(8, 11)))
  option_case('Seed 5', A, 'seed', 5)
  option_case('Seed 0', A, 'seed', 0)
  option_case('Seed 4294967295 as uint32', A, 'seed', uint32(4294967295))
  option_case('logical Mask', A, 'mask', keep, 'seed', 2)
  option_case('uint8 Mask of 0 and 7', A, 'mask', uint8(7 * keep))
  option_case('double Mask, double A', double(A), 'mask', double(keep), 'seed', 3)
  option_case('Mask all false', A, 'mask', false(size(A)), 'seed', 3)
  option_case('Periodic [true false]', ring, 'periodic', [true false], 'seed', 4)
  option_case('Periodic true', ring, 'periodic', true, 'seed', 4)
  option_case('WrapAround [false; true], as wrap', ring, 'periodic', [false; true], 'spell', {'periodic', 'wrap'})
  option_case('volume, Periodic [1 0 1]', volume, 'periodic', [1 0 1], 'seed', 6)
  option_case('volume, Mask, case and short names', volume, 'mask', volume > -2, 'seed', 7, ...
              'spell', {'mask', 'MASK'}, 'spell', {'seed', 'se'})
  option_case('Threads 1', big, 'threads', 1, 'seed', 8)
  option_case('Threads 7', big, 'threads', 7, 'seed', 8)
  option_case('5x5 ramp, centre 2 turns off', two_turns, 'seed', 1, 'fold', true)
  option_case('5x5 ramp, centre 3 turns off', three_turns, 'fold', true)
  option_case('whole turns added, double, masked', far, 'mask', keep(1:9, 1:12)(ceil((1:20) / 2.3), ceil((1:24) / 2.1)), ...
              'seed', 9, 'fold', true)
  option_case('single Quality', A, 'quality', coherence, 'seed', 11)
  option_case('double Quality with Mask', A, 'quality', double(coherence), 'mask', keep, 'seed', 12)
  option_case('int16 Quality, volume, Periodic', volume, 'quality', int16(1000 * rand(7, 6, 5)), ...
              'periodic', [1 0 1], 'seed', 13)
  option_case('uint8 Quality as qual', A, 'quality', uint8(200 * rand(9, 14)), 'spell', {'quality', 'qual'})
  option_case('logical Quality', A, 'quality', rand(9, 14) > 0.3, 'seed', 14)
  option_case('Quality all zeros', A, 'quality', zeros(9, 14), 'seed', 15)
  option_case('Quality, folded input', far, 'quality', rand(20, 24), 'seed', 16, 'fold', true)
  option_case('Quality, Threads 7', big, 'quality', uint16(bright), 'threads', 7, 'seed', 8)
  option_case('the sequence after seeded calls', A, 'threads', 2)
];
expected = python_unwrap(cases);
for i = 1:numel(cases)
  c = cases(i);
  lastwarn('');
  B = keltrix_unwrap(c.A, c.args{:});
  [~, id] = lastwarn();
  assert(strcmp(id, 'keltrix:foldedInput') == c.fold, '%s: warning "%s"', c.name, id);
  bits_equal(B, expected{i}, c.name);
  results{i} = B;
end

% Beside Python: the first call of a fresh session is keltrix(A)'s; masked
% elements are NaN; threads change nothing; a folded ramp comes back whole.
bits_equal(results{1}, reference_unwrap(A, 1, 0), 'first call against the engine');
assert(all(isnan(results{6}(~keep))) && ~any(isnan(results{6}(keep & ~isnan(A)))), 'mask not applied');
assert(all(isnan(results{9}(:))), 'a mask of false leaves nothing');
bits_equal(results{15}, results{16}, 'Threads 1 against Threads 7');
% A quality map that says nothing changes nothing; one that says something
% changes the order.
bits_equal(results{25}, keltrix_unwrap(A, 'Seed', 15), 'Quality all zeros against none');
assert(~isequal(results{20}, keltrix_unwrap(A, 'Seed', 11)), 'single Quality changed nothing');
assert(~isequal(results{27}, results{16}), 'Quality on the 600x500 map changed nothing');
for i = [17 18]
  turns = double(results{i} - ramp) / (2 * pi);
  assert(max(abs(turns(:) - turns(1))) < 1e-4, '%s: not one shift throughout', cases(i).name);
end
printf('test_unwrap_python passed\n');
