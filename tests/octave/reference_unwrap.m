function B = reference_unwrap(A, state, skip)
% The engine's own result for map or volume A with draws that start SKIP
% draws after generator STATE, from the unwrap_reference tool named by
% $KELTRIX_REFERENCE.
  tool = getenv('KELTRIX_REFERENCE');
  assert(~isempty(tool), 'KELTRIX_REFERENCE is not set');
  in = [tempname() '.f32'];
  out = [tempname() '.f32'];
  fid = fopen(in, 'w');
  fwrite(fid, A, 'float32', 0, 'ieee-le');
  fclose(fid);
  cmd = sprintf('"%s" %d %d %d %d "%s" "%s"', tool, state, skip, rows(A), columns(A), in, out);
  if ndims(A) == 3
    cmd = sprintf('%s %d 000', cmd, size(A, 3));
  end
  [status, text] = system(cmd);
  unlink(in);
  assert(status == 0, 'unwrap_reference failed: %s', text);
  fid = fopen(out, 'r');
  B = reshape(fread(fid, Inf, 'float32=>single', 0, 'ieee-le'), size(A));
  fclose(fid);
  unlink(out);
end
