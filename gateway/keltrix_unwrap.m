%KELTRIX_UNWRAP  Quality-guided phase unwrapping, with options.
%   B = KELTRIX_UNWRAP(A) unwraps the wrapped-phase map or volume A, as
%   keltrix(A) does: each element of B is the element of A plus a whole
%   multiple of 2*pi, chosen so that B is continuous wherever the data
%   allows it. B = KELTRIX_UNWRAP(A, Name, Value, ...) takes the options
%   below as name-value arguments.
%
%   A must be a real, full (not sparse) array with two dimensions (a map)
%   or three (a volume, unwrapped as a whole), in radians. It may be single
%   or double: a double A is converted to single first, as single(A) does,
%   since every operation is one in single precision. B is always a single
%   array of A's size; double(B) converts it. An empty A gives an empty B.
%
%   Options (names as in MATLAB's own functions: case does not matter, and a
%   name may be shortened to any beginning that no other option shares,
%   such as 'per' for 'Periodic'; write names in full in code that is to
%   last, since a later option could share a beginning):
%
%     'Mask'      A logical or numeric array of A's size: true (or non-zero)
%                 where the data is good and is to be unwrapped, false (or 0)
%                 where it is to be left out, as the masks of FSL, ROMEO and
%                 InSAR processors mean it. Elements left out come back NaN
%                 and are never joined, as NaN elements of A are. (Python's
%                 keltrix.unwrap takes mask= in NumPy's opposite sense: True
%                 marks an element to leave out.) Default: every element.
%     'Quality'   How far each element's phase can be trusted, larger =
%                 more reliable: a coherence, a magnitude, an SNR (any unit;
%                 only ratios count). A real numeric or logical array of A's
%                 size, converted to single as single(Q) converts it. Pairs
%                 of neighbours are then joined in the order of their
%                 roughness times their unreliability, an element's
%                 unreliability being Q's largest value (among the elements
%                 kept) divided by its own: a pair half as reliable as the
%                 best counts as twice as rough. Exactly, in single
%                 precision: a pair of elements whose roughness comes from
%                 their lines is keyed (r1 + r2) * (qmax/q1 + qmax/q2), held
%                 to at most 2^23 (each r to at most 2^22); other pairs keep
%                 r1 + r2. A Q that is the same everywhere changes nothing;
%                 a quality of 0 makes an element's pairs join last. Q must
%                 be finite and 0 or more wherever A is kept
%                 (keltrix:invalidQuality names the first element that is
%                 not); where A is NaN or left out by 'Mask' its values are
%                 never used. Default: none, the roughness alone.
%     'Periodic'  Which dimensions wrap around, so that their first and
%                 last rows (columns, slices) are neighbours: a map on a
%                 cylinder or a ring, or in polar coordinates over a whole
%                 turn. true or false for every dimension, or one logical
%                 value per dimension of A, [rows columns] or
%                 [rows columns slices]. A dimension that wraps around must
%                 be at least 3 long. 'WrapAround' is its older name, still
%                 taken. Default: false.
%     'Threads'   The most threads to work on, a positive integer (at most
%                 4096). Default: one per core that no other task keeps
%                 busy as the call starts. The result never depends on it.
%     'Seed'      The start state (an integer from 0 to 4294967295) of a
%                 pseudo-random generator for this call alone, from which
%                 the border elements' roughness is drawn: the same A and
%                 Seed give the same B in any session, whatever was called
%                 before. 'Seed', 1 gives the result of the first call of a
%                 fresh session. Default: the call continues keltrix_unwrap's
%                 own sequence of draws (below), as keltrix.unwrap does in
%                 Python without seed=.
%
%   Names are character vectors in single quotes, 'Mask'; MATLAB's strings
%   ("Mask", or the Name=Value syntax where MATLAB passes the name as a
%   string) are refused with keltrix:invalidOptionName, since a MEX module
%   cannot read them. A name given twice takes its last value.
%
%   Input beyond one turn: keltrix follows a step between neighbours of at
%   most one turn either way past pi, so a step of more than 3*pi (sums or
%   differences of phases, partly unwrapped maps) would be taken a turn
%   short. When A has two neighbours more than 3*pi apart (among the
%   elements kept), KELTRIX_UNWRAP unwraps A folded into [-pi, pi] instead,
%   as angle(exp(1i*A)) folds it, and warns once with the identifier
%   keltrix:foldedInput (warning('off', 'keltrix:foldedInput') silences
%   it). B is then the result that the wrapped phase gives. A map without
%   such steps is unwrapped exactly as it is, with the bits keltrix(A)
%   gives for the same draws.
%
%   Pseudo-random draws: without 'Seed', each call continues one sequence
%   (that of the Windows C runtime's rand, on every platform), taking one
%   draw per element; it starts afresh when MATLAB or Octave starts or after
%   clear keltrix_unwrap. It is keltrix_unwrap's own: keltrix(A) keeps a
%   sequence of its own beside it, since the two are separate modules. So
%   the first call in a fresh session gives keltrix(A)'s first result.
%
%   Invalid elements: an element that is NaN, Inf or -Inf, or left out by
%   'Mask', is never joined, and no multiple of 2*pi passes through it, so
%   each connected region of valid elements is unwrapped on its own, with a
%   whole shift of its own. NaN, Inf and -Inf come back as they went in;
%   see help keltrix for the rest of the rules.
%
%   Errors (identifiers), besides those of keltrix (keltrix:tooLarge,
%   keltrix:outOfMemory, keltrix:cancelled for Ctrl-C, keltrix:miscompiled):
%     keltrix:notEnoughInputs      no argument was given
%     keltrix:tooManyOutputs       more than one output was asked for
%     keltrix:invalidInput         A is not a real full single or double
%                                  array with two or three dimensions
%     keltrix:invalidOptionName    an option name is not a character vector
%     keltrix:unknownOption        a name is none of the options
%     keltrix:ambiguousOption      a shortened name fits several options
%     keltrix:missingOptionValue   the last name has no value after it
%     keltrix:invalidOptionValue   a value of the wrong class, size or range
%     keltrix:periodicAxisTooShort a dimension shorter than 3 is to wrap
%                                  around
%     keltrix:invalidQuality       'Quality' is NaN, infinite or negative
%                                  where A is kept
%
%   Example:
%     [x, y] = meshgrid(linspace(-1, 1, 256));
%     wrapped = angle(exp(1i * 30 * (x.^2 + y.^2)));  % double is taken
%     good = x.^2 + y.^2 < 0.9;                       % true: keep
%     B = keltrix_unwrap(wrapped, 'Mask', good, 'Seed', 1);
%     coherence = 1 ./ (1 + 4 * x.^2);                % larger = more reliable
%     C = keltrix_unwrap(wrapped, 'Quality', coherence);
%     ring = keltrix_unwrap(wrapped, 'Periodic', [false true]);
%
%   See also keltrix.
%
%   keltrix_unwrap is a compiled MEX module; this file holds its help text
%   only.
