%KELTRIX  Quality-guided two-dimensional phase unwrapping.
%   B = KELTRIX(A) unwraps the wrapped-phase map A: each element of B is
%   the element of A plus a whole multiple of 2*pi, chosen so that B is
%   continuous wherever the map allows it.
%
%   A must be a real, full (not sparse), single-precision matrix with two
%   dimensions, in radians and nominally within [-pi, pi]; convert a double
%   map with single(A), and a complex field with single(angle(Z)). B is a
%   single-precision matrix of the same size. An empty A gives an empty B.
%   Arguments after the first are ignored, and keltrix(A); without an
%   output variable leaves the result in ans.
%
%   How it works: every interior element gets a roughness from its wrapped
%   second differences towards its eight neighbours; neighbouring elements
%   are joined in order of their combined roughness, smoothest first, with
%   many groups growing and merging at once. The border elements get a
%   large pseudo-random roughness, so they are joined last.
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
%   neighbours) is unwrapped on its own, with a whole shift of its own. An
%   element next to an invalid one (diagonals included) takes its roughness
%   from the lines through it that hold no invalid element. To mask bad
%   data, set it to NaN (B = keltrix(A) with A(mask) = NaN), never to zero.
%
%   Errors (identifiers):
%     keltrix:notEnoughInputs  no argument was given
%     keltrix:tooManyOutputs   more than one output was asked for
%     keltrix:invalidInput     A is not a real full single matrix with two
%                              dimensions
%     keltrix:tooLarge         more than 2147483647 elements or neighbour
%                              pairs (the largest square map is 32768x32768)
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
%   keltrix is a compiled MEX module; this file holds its help text only.
