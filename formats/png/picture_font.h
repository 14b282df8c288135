// The picture's lettering: a 5 x 7 bitmap font of the letters, digits and
// signs its titles and labels use.
#pragma once

namespace keltrix::formats {

// 35 characters, '1' for ink, row by row; blank for a character it lacks.
const char* glyph(char c);

}  // namespace keltrix::formats
