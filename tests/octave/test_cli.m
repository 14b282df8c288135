% The command-line program (in its own fresh process) and the module (first
% call of this fresh Octave) give the same bits for the same map.
tool = getenv('KELTRIX_CLI');
assert(~isempty(tool), 'KELTRIX_CLI is not set');
rand('seed', 21);
A = single(pi * (2 * rand(9, 14) - 1));   % noise: the result depends on the draws
A(4, 5) = NaN;
in = [tempname() '.f32'];
out = [tempname() '.f32'];
fid = fopen(in, 'w');
fwrite(fid, A.', 'float32', 0, 'ieee-le');  % raw files hold rows one after another
fclose(fid);
[status, text] = system(sprintf('"%s" "%s" "%s" --size %dx%d --quiet', tool, in, out, rows(A), columns(A)));
unlink(in);
assert(status == 0, 'keltrix failed: %s', text);
fid = fopen(out, 'r');
B = fread(fid, [columns(A), rows(A)], 'float32=>single', 0, 'ieee-le').';
fclose(fid);
unlink(out);
bits_equal(B, keltrix(A), 'program against module');
printf('test_cli passed\n');
