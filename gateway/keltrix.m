%KELTRIX  Quality-guided phase unwrapping of maps and volumes.
%   B = KELTRIX(A) unwraps the wrapped-phase map or volume A: each element
%   of B is the element of A plus a whole multiple of 2*pi, chosen so that B
%   is continuous wherever the data allows it.
%
%   A must be a real, full (not sparse), single-precision array with two
%   dimensions (a map) or three (a volume, such as a stack of MRI slices),
%   in radians and nominally within [-pi, pi]; convert double data with
%   single(A), and a complex field with single(angle(Z)). B is a
%   single-precision array of the same size. An empty A gives an empty B.
%   Arguments after the first are ignored, and keltrix(A); without an
%   output variable leaves the result in ans.
%
%   Volumes: a three-dimensional A is unwrapped as a whole, neighbouring
%   elements across slices joined as well as within them, so all slices
%   share one multiple of 2*pi (unwrapping slice by slice leaves each slice
%   with its own). An M x N x 1 array is a map: MATLAB and Octave drop its
%   last dimension.
%
%   How it works: every interior element gets a roughness from its wrapped
%   second differences towards its eight neighbours (26 in a volume);
%   neighbouring elements are joined in order of their combined roughness,
%   smoothest first, with many groups growing and merging at once. The
%   border elements (those on a face) get a large pseudo-random roughness,
%   so they are joined last.
%
%   Pseudo-random draws: the border roughness comes from one pseudo-random
%   sequence per process (that of the Windows C runtime's rand, on every
%   platform), starting afresh when MATLAB or Octave starts. Each call
%   continues the sequence where the previous call stopped, taking one draw
%   per element. So the same map gives the same result in a fresh session,
%   but a repeated call can give a result shifted by a multiple of 2*pi, or
%   differ where the map is inconsistent (noise, undersampling).
%
%   Invalid elements, and masks: NaN is the mask. An element that is NaN,
%   Inf or -Inf is invalid: it comes back exactly as it went in and is
%   never joined, and no multiple of 2*pi passes through it, so each
%   connected region of valid elements (joined through their four
%   neighbours, six in a volume) is unwrapped on its own, with a whole
%   shift of its own. An
%   element next to an invalid one (diagonals included) takes its roughness
%   from the lines through it that hold no invalid element. To mask bad
%   data, set it to NaN (B = keltrix(A) with A(mask) = NaN), never to zero.
%
%   Input beyond one turn: keltrix follows a step between neighbours of at
%   most one turn either way past pi, and keltrix(A) unwraps A as it
%   stands. So a step of more than 3*pi between two neighbours (sums or
%   differences of phases, partly unwrapped maps, values with whole turns
%   added) is taken a turn short, in silence: a 5x5 ramp whose centre is 2
%   turns off comes back with its centre 1 turn off. For such data use
%   keltrix_unwrap(A), which finds such steps, unwraps A folded into
%   [-pi, pi] and warns (keltrix:foldedInput), or wrap A first:
%   keltrix(single(angle(exp(1i * double(A))))).
%
%   Options (a mask that is true where the data is good, axes that wrap
%   around, the number of threads, a seed for the draws) and double input:
%   see keltrix_unwrap, which takes them as name-value arguments.
%
%   Errors (identifiers):
%     keltrix:notEnoughInputs  no argument was given
%     keltrix:tooManyOutputs   more than one output was asked for
%     keltrix:invalidInput     A is not a real full single array with two
%                              or three dimensions
%     keltrix:tooLarge         more than 2147483647 elements or neighbour
%                              pairs (the largest square map is 32768x32768,
%                              the largest cube 894x894x894)
%     keltrix:outOfMemory      the result and the working memory cannot be
%                              had, by what the system says is available
%     keltrix:cancelled        Ctrl-C was pressed during the call; the call
%                              takes no draws, so the sequence is as before
%     keltrix:miscompiled      the module was built with fused multiply-adds
%                              or fast-math and would give other results;
%                              rebuild it with -ffp-contract=off
%
%   Example:
%     [x, y] = meshgrid(linspace(-1, 1, 256));
%     surface = 30 * (x.^2 + y.^2);
%     wrapped = single(angle(exp(1i * surface)));
%     unwrapped = keltrix(wrapped);
%
%   See also keltrix_unwrap.
%
%   keltrix is a compiled MEX module; this file holds its help text only.
