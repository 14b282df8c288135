% help keltrix and help keltrix_unwrap explain the calls.
phrases = {
  'keltrix', {'B = KELTRIX(A)', 'single', 'NaN', 'sequence', 'keltrix:invalidInput', 'volume', 'slices', ...
              'more than 3*pi', 'a turn short', 'keltrix_unwrap(A)', 'angle(exp(1i'}
  'keltrix_unwrap', {'B = KELTRIX_UNWRAP(A, Name, Value', '''Mask''', '''Periodic''', '''WrapAround''', ...
                     '''Threads''', '''Seed''', 'case does not matter', 'double', 'true (or non-zero)', ...
                     'opposite sense', 'keltrix:foldedInput', 'angle(exp(1i*A))', 'own sequence', ...
                     'keltrix:unknownOption', 'keltrix:invalidOptionName', 'keltrix:ambiguousOption', ...
                     'keltrix:missingOptionValue', 'keltrix:invalidOptionValue', 'keltrix:periodicAxisTooShort'}
};
for i = 1:rows(phrases)
  text = evalc(sprintf('help %s', phrases{i, 1}));
  for phrase = phrases{i, 2}
    assert(~isempty(strfind(text, phrase{1})), 'help %s lacks "%s"', phrases{i, 1}, phrase{1});
  end
end
printf('test_help passed\n');
