function B = python_unwrap(cases)
% The Python module's keltrix.unwrap on each of CASES, in order, in one
% fresh Python process (python_unwrap.py): B{i} for CASES(i), whose fields
% are A (single or double), and mask ([] or MATLAB's sense, true = keep),
% quality ([] or a numeric or logical array), periodic ([] or one logical
% per axis), seed, threads ([] when not given) and fold (true: A is folded
% into one turn first).
  python = getenv('KELTRIX_PYTHON');
  assert(~isempty(python), 'KELTRIX_PYTHON is not set');
  folder = tempname();
  mkdir(folder);
  list = fopen(fullfile(folder, 'cases.txt'), 'w');
  for i = 1:numel(cases)
    c = cases(i);
    fid = fopen(fullfile(folder, sprintf('%d.in', i)), 'w');
    fwrite(fid, c.A, class(c.A), 0, 'ieee-le');
    fclose(fid);
    if ndims(c.A) == 3
      slices = sprintf('%d', size(c.A, 3));
    else
      slices = '-';
    end
    fprintf(list, '%d %s %d %d %s %s %s %s %d %d %s\n', i, numpy_type(c.A), rows(c.A), columns(c.A), ...
            slices, flags(c.periodic, ndims(c.A)), given(c.seed), given(c.threads), ~isempty(c.mask), c.fold, ...
            quality_type(c.quality));
    if ~isempty(c.quality)
      fid = fopen(fullfile(folder, sprintf('%d.quality', i)), 'w');
      precision = class(c.quality);
      if islogical(c.quality)
        precision = 'uint8';
      end
      fwrite(fid, c.quality, precision, 0, 'ieee-le');
      fclose(fid);
    end
    if ~isempty(c.mask)
      fid = fopen(fullfile(folder, sprintf('%d.mask', i)), 'w');
      fwrite(fid, c.mask ~= 0, 'uint8');
      fclose(fid);
    end
  end
  fclose(list);
  [status, text] = system(sprintf('"%s" "%s" "%s" 2>&1', python, ...
                                  fullfile(fileparts(mfilename('fullpath')), 'python_unwrap.py'), folder));
  assert(status == 0, 'python_unwrap.py failed: %s', text);
  B = cell(size(cases));
  for i = 1:numel(cases)
    fid = fopen(fullfile(folder, sprintf('%d.out', i)), 'r');
    B{i} = reshape(fread(fid, Inf, 'float32=>single', 0, 'ieee-le'), size(cases(i).A));
    fclose(fid);
  end
  confirm_recursive_rmdir(false, 'local');
  rmdir(folder, 's');
end

function t = quality_type(Q)
  % The NumPy dtype of the quality as written, or "-" for none.
  if isempty(Q)
    t = '-';
  elseif islogical(Q)
    t = 'bool';
  else
    t = numpy_type(Q);
  end
end

function t = numpy_type(A)
  names = struct('double', 'float64', 'single', 'float32', 'int8', 'int8', 'uint8', 'uint8', ...
                 'int16', 'int16', 'uint16', 'uint16', 'int32', 'int32', 'uint32', 'uint32');
  t = names.(class(A));
end

function t = flags(periodic, axes)
  if isempty(periodic)
    t = '-';
  elseif isscalar(periodic)
    t = repmat(sprintf('%d', periodic ~= 0), 1, axes);
  else
    t = sprintf('%d', periodic ~= 0);
  end
end

function t = given(value)
  if isempty(value)
    t = '-';
  else
    t = sprintf('%d', value);
  end
end
