function c = option_case(name, A, varargin)
% One call of keltrix_unwrap for the tables of cases: A and the options
% given as lower-case pairs ('mask', M, 'quality', Q, 'periodic', P, 'seed',
% S, 'threads', T), 'fold', true when the call is to fold A, and 'spell', {option, name}
% to give an option under another spelling. c.args is the call's
% name-value list; the other fields are what python_unwrap.m reads.
  c = struct('name', name, 'A', A, 'mask', [], 'quality', [], 'periodic', [], 'seed', [], 'threads', [], ...
             'fold', false, 'args', {{}});
  spelling = struct('mask', 'Mask', 'quality', 'Quality', 'periodic', 'Periodic', 'seed', 'Seed', ...
                    'threads', 'Threads');
  for i = 1:2:numel(varargin)
    if strcmp(varargin{i}, 'spell')
      spelling.(varargin{i + 1}{1}) = varargin{i + 1}{2};
    else
      c.(varargin{i}) = varargin{i + 1};
    end
  end
  for option = {'mask', 'quality', 'periodic', 'seed', 'threads'}
    if ~isempty(c.(option{1}))
      c.args = [c.args, {spelling.(option{1}), c.(option{1})}];
    end
  end
end
