% keltrix_unwrap's calls: its own sequence of draws, names as inputParser
% matches them, results without options or jumps as keltrix's, masks as
% NaN, double as single, empty arrays, ans, and the warning for input
% beyond one turn.
rand('seed', 51);
A = single(pi * (2 * rand(7, 9) - 1));
n = numel(A);

% Without 'Seed', calls continue keltrix_unwrap's own sequence from state 1;
% seeded calls, keltrix's calls and clear keltrix restart or move nothing.
bits_equal(keltrix_unwrap(A), reference_unwrap(A, 1, 0), 'first call');
keltrix_unwrap(A, 'Seed', 77);
keltrix(A);
bits_equal(keltrix_unwrap(A), reference_unwrap(A, 1, n), 'second call');
keltrix_unwrap(A);
bits_equal(ans, reference_unwrap(A, 1, 2 * n), 'ans of the third call');
clear keltrix_unwrap
bits_equal(keltrix_unwrap(A), reference_unwrap(A, 1, 0), 'first call after clear keltrix_unwrap');
bits_equal(keltrix_unwrap(A, 'Seed', 1), reference_unwrap(A, 1, 0), 'Seed 1');
bits_equal(keltrix_unwrap(A, 'Seed', 1234), reference_unwrap(A, 1234, 0), 'Seed 1234');

% Names: case aside, any unique beginning, the old name; the last of a name
% given twice counts.
P = [true false];
want = keltrix_unwrap(A, 'Periodic', P, 'Seed', 3, 'Threads', 2);
for spelled = {{'periodic', P, 'seed', 3}, {'PERIODIC', P, 'SEED', 3}, {'p', P, 's', 3, 't', 1}, ...
               {'WrapAround', P, 'Seed', 3}, {'wrap', P, 'se', 3}, {'Seed', 9, 'Seed', 3, 'Periodic', P}, ...
               {'Periodic', [1 0], 'Seed', uint8(3)}, {'Periodic', true, 'WrapAround', P, 'Seed', 3}}
  bits_equal(keltrix_unwrap(A, spelled{1}{:}), want, sprintf('spelled %s', disp(spelled{1})));
end
bits_equal(keltrix_unwrap(A, 'Periodic', true, 'Periodic', false, 'Seed', 3), ...
           keltrix_unwrap(A, 'Seed', 3), 'Periodic false after true');

% A mask leaves out what NaN leaves out; a double A is single(A).
keep = rand(size(A)) > 0.3;
holed = A;
holed(~keep) = NaN;
bits_equal(keltrix_unwrap(A, 'Mask', keep, 'Seed', 5), keltrix_unwrap(holed, 'Seed', 5), 'mask as NaN');
bits_equal(keltrix_unwrap(A, 'Mask', double(keep) * -3, 'Seed', 5), keltrix_unwrap(holed, 'Seed', 5), ...
           'numeric mask, non-zero keeps');
bits_equal(keltrix_unwrap(double(A) + 1e-9, 'Seed', 5), keltrix_unwrap(single(double(A) + 1e-9), 'Seed', 5), ...
           'double A');

% Maps and volumes without steps beyond 3*pi keep their bits, however far
% their values lie from [-pi, pi], and give no warning.
[x, y] = meshgrid(linspace(-1, 1, 30), linspace(-1, 1, 20));
field = single(12 * (x.^2 + y.^2));   % several turns, in small steps
volume = single(pi * (2 * rand(6, 5, 4) - 1));
for m = {A, field, field - 200, volume}
  lastwarn('');
  bits_equal(keltrix_unwrap(m{1}, 'Seed', 1), reference_unwrap(m{1}, 1, 0), sprintf('without jumps, %s', mat2str(size(m{1}))));
  assert(isempty(lastwarn()), 'a warning without jumps: %s', lastwarn());
end

% Input beyond one turn: folded (the bits against Python's are in
% test_unwrap_python), with one warning of its own identifier per call;
% silenced, it still folds; made an error, it is that error.
ramp = single(repmat(0:0.3:1.2, 5, 1));
for turns = [2, 3, -2, -3]
  off = ramp;
  off(3, 3) += turns * 2 * pi;
  lastwarn('');
  B = keltrix_unwrap(off, 'Seed', 1);
  [msg, id] = lastwarn();
  assert(strcmp(id, 'keltrix:foldedInput'), '%d turns: warning "%s"', turns, id);
  assert(~isempty(strfind(msg, '3*pi')) && ~isempty(strfind(msg, 'angle(exp(1i*A))')), 'warning: %s', msg);
  assert(all(abs(double(B(:) - ramp(:)) - double(B(1) - ramp(1))) < 1e-5), '%d turns: not whole', turns);
end
% keltrix(A) unwraps such a map as it stands: the centre comes back a turn short.
off = ramp;
off(3, 3) += 2 * 2 * pi;
folded = keltrix_unwrap(off, 'Seed', 1);
K = keltrix(off);
assert(abs((K(3, 3) - K(3, 2)) - (ramp(3, 3) - ramp(3, 2)) - 2 * pi) < 1e-4, 'keltrix folded');
% A step beyond 3*pi into a masked-out element is no step.
masked = keltrix_unwrap(off, 'Mask', ramp ~= ramp(3, 3), 'Seed', 1);
lastwarn('');
keltrix_unwrap(off, 'Mask', ramp ~= ramp(3, 3), 'Seed', 1);
assert(isempty(lastwarn()), 'warned for a masked-out element');
assert(isnan(masked(3, 3)), 'masked centre');
warning('off', 'keltrix:foldedInput');
lastwarn('');
bits_equal(keltrix_unwrap(off, 'Seed', 1), folded, 'silenced');
assert(isempty(lastwarn()), 'warned while silenced');
warning('error', 'keltrix:foldedInput');
expect_error('keltrix:foldedInput', @() keltrix_unwrap(off, 'Seed', 1));
warning('on', 'keltrix:foldedInput');
bits_equal(keltrix_unwrap(A, 'Seed', 1), reference_unwrap(A, 1, 0), 'after the warning as an error');

% Empty in, empty out, single, with options checked and no draws taken.
for shape = {[0 0], [0 5], [5 0], [0 3 3], [3 3 0]}
  sz = shape{1};
  B = keltrix_unwrap(zeros(sz), 'Mask', true(sz), 'Threads', 1);
  assert(isa(B, 'single') && isequal(size(B), sz), 'empty %s', mat2str(sz));
end
expect_error('keltrix:invalidOptionValue', @() keltrix_unwrap(zeros(0, 3), 'Mask', true(3, 0)));
bits_equal(keltrix_unwrap(A), reference_unwrap(A, 1, n), 'after the empty arrays');
printf('test_unwrap_calls passed\n');
