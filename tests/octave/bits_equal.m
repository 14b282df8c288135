function bits_equal(actual, expected, what)
% Fails unless actual and expected are single arrays of one size with the
% same bit patterns.
  assert(isa(actual, 'single'), '%s: class %s, expected single', what, class(actual));
  assert(isequal(size(actual), size(expected)), '%s: size %s, expected %s', what, mat2str(size(actual)), mat2str(size(expected)));
  a = typecast(actual(:), 'uint32');
  e = typecast(single(expected(:)), 'uint32');
  bad = find(a ~= e, 1);
  assert(isempty(bad), '%s: element %d has bits %08x, expected %08x', what, bad, a(bad), e(bad));
end
