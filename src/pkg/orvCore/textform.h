#pragma once
// Default text forms used in messages and outputs ("%v", "%q"): floats in the
// shortest form that reads back exactly, with exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "1.234567e+06", "0.5").

#include <string>
#include <string_view>

namespace orvcore {

void AppendFloat64(std::string& out, double v);
void AppendFloat32(std::string& out, float v);
std::string FormatFloat64(double v);
// Writes the same form at p (at most 32 bytes) and returns the end.
char* WriteFloat64(char* p, double v);
std::string FormatFloat32(float v);

// Shortest round-trip decimal without exponent ("1000000", "0.00001").
void AppendFloat64Plain(std::string& out, double v);

// "%q": the text in double quotes with Go-style escapes.
std::string Quote(std::string_view s);

// Whether the bytes are valid UTF-8.
bool IsValidUTF8(std::string_view s);

}  // namespace orvcore
