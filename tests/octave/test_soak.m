% Thousands of calls, and thousands of refused arguments, leave Octave's
% memory where it was.
1;  % a script with local functions

function kib = resident_kib()
  text = fileread('/proc/self/status');
  kib = sscanf(regexp(text, 'VmRSS:\s*\d+', 'match', 'once'), 'VmRSS: %d');
end

function run_calls(count)
  for i = 1:count
    A = single(pi * (2 * rand(1 + mod(i, 60), 1 + mod(7 * i, 50)) - 1));
    B = keltrix(A);
    assert(isequal(size(B), size(A)));
    try
      keltrix(double(A));
      error('test:noError', 'a double map was accepted');
    catch err
      assert(strcmp(err.identifier, 'keltrix:invalidInput'), err.message);
    end
    try
      keltrix();
      error('test:noError', 'a call without arguments was accepted');
    catch err
      assert(strcmp(err.identifier, 'keltrix:notEnoughInputs'), err.message);
    end
  end
end

rand('seed', 1);
run_calls(300);            % warm up
before = resident_kib();
run_calls(3000);
after = resident_kib();
printf('resident memory %d KiB before, %d KiB after 3000 calls and 6000 refusals\n', before, after);
if isempty(getenv('KELTRIX_SANITIZED'))
  assert(after - before < 4096, 'resident memory grew by %d KiB', after - before);
else
  % Under the sanitizers freed memory waits in quarantine: only that the
  % calls work is checked here.
  printf('sanitized build: resident memory not compared\n');
end
printf('test_soak passed\n');
