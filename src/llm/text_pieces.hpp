#pragma once
// A text in pieces sent one after another: some of them borrowed from where they already are
// (an image of megabytes, say), the rest owned.

#include <string>
#include <string_view>
#include <vector>

namespace llm {

struct TextPieces {
    struct Borrowed {
        std::string_view text;  // not copied: must outlive every use of the pieces
        std::string after;      // what follows it, up to the next borrowed piece
    };
    std::string head;
    std::vector<Borrowed> rest{};

    std::size_t size() const {
        std::size_t n = head.size();
        for (const Borrowed& b : rest) n += b.text.size() + b.after.size();
        return n;
    }
    std::string joined() const {
        std::string out = head;
        for (const Borrowed& b : rest) out.append(b.text).append(b.after);
        return out;
    }
};

}  // namespace llm
