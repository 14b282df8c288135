% help keltrix explains the call.
text = evalc('help keltrix');
for phrase = {'B = KELTRIX(A)', 'single', 'NaN', 'sequence', 'keltrix:invalidInput', 'volume', 'slices'}
  assert(~isempty(strfind(text, phrase{1})), 'help text lacks "%s"', phrase{1});
end
printf('test_help passed\n');
