% The Octave package, as a user installs it: `pkg install` into a prefix of
% the test's own (nothing touches the user's packages), `pkg load keltrix`,
% and the modules it built give the engine's bits, their help and their
% errors; `pkg uninstall` removes them again.
tarball = getenv('KELTRIX_PACKAGE');
assert(exist(tarball, 'file') == 2, 'no package %s', tarball);
root = tempname();
mkdir(root);
pkg('prefix', fullfile(root, 'share'), fullfile(root, 'lib'));
pkg('local_list', fullfile(root, 'octave_packages'));
pkg('install', '-local', tarball);
pkg('load', 'keltrix');
for name = {'keltrix', 'keltrix_unwrap'}
  where = which(name{1});
  assert(strncmp(where, root, numel(root)) && strcmp(where(end-3:end), '.mex'), '%s is %s', name{1}, where);
end

rand('seed', 3);
A = single(pi * (2 * rand(60, 50) - 1));
V = single(pi * (2 * rand(20, 15, 6) - 1));
bits_equal(keltrix(A), reference_unwrap(A, 1, 0), 'a map, the first call');
bits_equal(keltrix(V), reference_unwrap(V, 1, numel(A)), 'a volume, the second call');
bits_equal(keltrix_unwrap(A, 'Seed', 1), reference_unwrap(A, 1, 0), 'keltrix_unwrap, Seed 1');
assert(~isempty(strfind(help('keltrix'), 'B = KELTRIX(A)')), 'no help text');
assert(~isempty(strfind(lower(help('keltrix_unwrap')), 'keltrix_unwrap(a')), 'no help text of keltrix_unwrap');
expect_error('keltrix:invalidInput', @() keltrix(double(A)));
expect_error('keltrix:tooManyOutputs', @() two_outputs(A));
expect_error('keltrix:unknownOption', @() keltrix_unwrap(A, 'NoSuchOption', 1));

pkg('unload', 'keltrix');
pkg('uninstall', '-local', 'keltrix');
assert(isempty(pkg('list', 'keltrix')), 'still installed');
confirm_recursive_rmdir(false);
rmdir(root, 's');
printf('test_package passed\n');
