#include <cstring>

#include "internal/sys/error_text.h"

namespace qelva::sys {

std::string ErrorText(int code) {
    char scratch[256];
    // The GNU strerror_r: thread-safe, and it may return a static text
    // instead of filling the scratch buffer.
    std::string text = ::strerror_r(code, scratch, sizeof scratch);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace qelva::sys
