% The Octave package, as a user installs it: `pkg install` into a prefix of
% the test's own (nothing touches the user's packages), `pkg load keltrix`,
% and the module it built gives the engine's bits, its help and its errors;
% `pkg uninstall` removes it again.
tarball = getenv('KELTRIX_PACKAGE');
assert(exist(tarball, 'file') == 2, 'no package %s', tarball);
root = tempname();
mkdir(root);
pkg('prefix', fullfile(root, 'share'), fullfile(root, 'lib'));
pkg('local_list', fullfile(root, 'octave_packages'));
pkg('install', '-local', tarball);
pkg('load', 'keltrix');
where = which('keltrix');
assert(strncmp(where, root, numel(root)) && strcmp(where(end-3:end), '.mex'), 'keltrix is %s', where);

rand('seed', 3);
A = single(pi * (2 * rand(60, 50) - 1));
V = single(pi * (2 * rand(20, 15, 6) - 1));
bits_equal(keltrix(A), reference_unwrap(A, 1, 0), 'a map, the first call');
bits_equal(keltrix(V), reference_unwrap(V, 1, numel(A)), 'a volume, the second call');
assert(~isempty(strfind(help('keltrix'), 'B = KELTRIX(A)')), 'no help text');
expect_error('keltrix:invalidInput', @() keltrix(double(A)));
expect_error('keltrix:tooManyOutputs', @() two_outputs(A));

pkg('unload', 'keltrix');
pkg('uninstall', '-local', 'keltrix');
assert(isempty(pkg('list', 'keltrix')), 'still installed');
confirm_recursive_rmdir(false);
rmdir(root, 's');
printf('test_package passed\n');
