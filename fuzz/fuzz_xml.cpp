// fuzz-deps: kiv_util kiv_xml
// The tokenizer over arbitrary bytes, whole and in chunks: both must give the same events, and
// every attribute helper must cope with whatever the tags hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/xml/helpers.h"
#include "formats/xml/tokenizer.h"

namespace {

class Chunks : public kiv::xml::ChunkSource {
  public:
    Chunks(std::string_view input, std::size_t size) : input_(input), size_(size) {}
    kiv::Result<std::string_view> next_chunk() override {
        std::size_t n = std::min(size_, input_.size() - at_);
        chunk_.assign(input_.substr(at_, n));
        at_ += n;
        return std::string_view(chunk_);
    }

  private:
    std::string_view input_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::string chunk_;
};

// A compact record of the events, to compare the two ways of reading.
std::string walk(kiv::xml::Tokenizer& tok) {
    std::string record, scratch;
    for (;;) {
        auto ev = tok.next();
        if (!ev) return record + "!" + ev.error();
        record += static_cast<char>('a' + static_cast<int>(ev->kind));
        record += std::to_string(ev->offset);
        record += ev->name;
        record += '|';
        record += ev->body;
        if (ev->kind == kiv::xml::Kind::eof) return record;
        if (ev->kind == kiv::xml::Kind::start || ev->kind == kiv::xml::Kind::empty) {
            for (const kiv::xml::Attribute& a : kiv::xml::Attributes(*ev)) {
                if (a.malformed) continue;
                (void)kiv::xml::xml_attr_view(*ev, kiv::xml::local_name(a.name), scratch);
            }
        } else if (ev->kind == kiv::xml::Kind::ref) {
            (void)kiv::xml::resolve_xml_entity(ev->name);
        } else if (ev->kind == kiv::xml::Kind::text) {
            (void)kiv::xml::escape_html_text(ev->body);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    kiv::xml::Tokenizer whole(input);
    std::string a = walk(whole);
    Chunks chunks(input, chunk);
    kiv::xml::Tokenizer streamed(chunks);
    std::string b = walk(streamed);
    if (a != b) __builtin_trap();
    (void)kiv::xml::decode_windows_1252(input);
    return 0;
}
