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
%   NaN and Inf: non-finite elements come back unchanged (a NaN as a NaN,
%   an Inf as the same Inf). The elements within one element of them
%   (diagonals included) get an undefined roughness and are joined after
%   all others, so the finite part of the map more than one element away
%   from any NaN or Inf is unwrapped first, among itself; the elements
%   next to them take their multiple of 2*pi from whichever neighbour they
%   are joined through, which is arbitrary when that neighbour is not
%   finite. Mask bad data with NaN rather than with zeros.
%
%   Errors (identifiers):
%     keltrix:notEnoughInputs  no argument was given
%     keltrix:tooManyOutputs   more than one output was asked for
%     keltrix:invalidInput     A is not a real full single matrix with two
%                              dimensions
%     keltrix:tooLarge         more than 2147483647 elements or neighbour
%                              pairs (the largest square map is 32768x32768)
%     keltrix:outOfMemory      the working memory could not be obtained
%
%   Example:
%     [x, y] = meshgrid(linspace(-1, 1, 256));
%     surface = 30 * (x.^2 + y.^2);
%     wrapped = single(angle(exp(1i * surface)));
%     unwrapped = keltrix(wrapped);
%
%   keltrix is a compiled MEX module; this file holds its help text only.
