// Windows only: a PC path (ANSI code page text) as the UTF-16 path the wide Win32
// calls take, with the \\?\ prefix (and backslashes, made absolute) when it is too
// long for the plain form.
#pragma once

#include <string>

namespace kiv::platform {

std::wstring WidePath(const std::string& path);

}  // namespace kiv::platform
