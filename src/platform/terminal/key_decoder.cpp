// Terminal bytes to Windows key events: win32-input-mode, the kitty keyboard protocol, xterm,
// rxvt and Linux-console legacy keys, and UTF-8 text.
//
// The decoder is stateless: every call starts at the first pending byte, and a sequence is
// decoded only once it is complete. Every decision depends only on bytes within the length
// limits of key_decoder_limits.h, so feeding the bytes in any split gives the same events as
// feeding them at once; an over-long sequence is cut at its limit and the bytes after the cut
// are decoded afresh. The unconsumed tail is always the unfinished start of one sequence and
// never longer than KEY_DECODER_MAX_PENDING.
//
// Choices made where terminals disagree or the byte stream is ambiguous:
// - NUMLOCK_ON comes only from the kitty num_lock modifier bit or a win32 control-key state;
//   legacy application-keypad keys never carry it.
// - ENHANCED_KEY marks only keypad Enter (and the right Ctrl and Alt keys of the kitty form).
// - `CSI 25~` to `CSI 34~` are rxvt's Shift+F3 to Shift+F10 (the Linux console numbers its
//   shifted keys differently; it cannot be told apart).
// - `CSI row;col R` with a row other than 1 is a cursor position report and is dropped;
//   `CSI 1;m R` is F3 with modifiers.
// - `ESC ESC` followed by a complete legacy key sequence is that key with Alt (rxvt sends Alt
//   that way); followed by anything else, the first ESC is the Esc key.
// - `ESC [`, `ESC O`, `ESC ]`, `ESC P` and `ESC _` followed by nothing (input idle) or by a
//   byte that cannot continue the sequence are Alt with that character.
// - OSC, DCS and APC strings (terminal replies) end at BEL or ST; another C0 byte or an ESC not
//   followed by '\' aborts one (the aborted part is dropped and decoding goes on at that byte).
//   PM and SOS are never replies, so `ESC ^` and `ESC X` are plain Alt keys.
#include "platform/terminal/key_decoder.h"

#include <algorithm>
#include <optional>

#include "platform/terminal/key_decoder_keys.h"
#include "platform/terminal/key_decoder_limits.h"

namespace varnel::platform {
namespace {

using namespace key_decoding;

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t BEL = 0x07;
constexpr std::size_t MAX_SS3_BODY = 8;
constexpr std::uint32_t MAX_PARAMETER = 0x7FFFFFFF;
constexpr std::uint32_t KITTY_RELEASE = 3;

// What one decoding step produced.
enum class Kind : std::uint8_t {
    need_more,   // the sequence is unfinished: nothing consumed
    legacy_key,  // one key from a legacy CSI or SS3 sequence (may take an rxvt Alt prefix)
    other,       // anything else: keys, dropped sequences
};

struct Step {
    std::size_t used = 0;
    Kind kind = Kind::other;
};

constexpr Step NEED_MORE{0, Kind::need_more};

// Parameters of a CSI or SS3 sequence: up to 8 parameters separated by ';', each with up to 4
// sub-parameters separated by ':'. Values saturate; extra parameters are ignored.
struct Params {
    static constexpr int MAX = 8;
    static constexpr int MAX_SUB = 4;
    std::uint32_t value[MAX][MAX_SUB] = {};
    bool given[MAX][MAX_SUB] = {};
    int count = 0;

    bool has(int p, int s = 0) const { return p < count && given[p][s]; }
    std::uint32_t get(int p, int s, std::uint32_t fallback) const {
        return has(p, s) ? value[p][s] : fallback;
    }
};

// Parses digits, ';' and ':'. Returns false for anything else, such as intermediate bytes or a
// private marker that is not the first byte.
bool parse_params(std::span<const std::uint8_t> body, Params& params) {
    if (body.empty()) return true;
    int p = 0;
    int s = 0;
    params.count = 1;
    for (std::uint8_t b : body) {
        if (b >= '0' && b <= '9') {
            if (p < Params::MAX && s < Params::MAX_SUB) {
                std::uint64_t v = std::uint64_t{params.value[p][s]} * 10 + (b - '0');
                params.value[p][s] = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, MAX_PARAMETER));
                params.given[p][s] = true;
            }
        } else if (b == ';') {
            ++p;
            s = 0;
            if (p < Params::MAX) params.count = p + 1;
        } else if (b == ':') {
            ++s;
        } else {
            return false;
        }
    }
    return true;
}

std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }

// Applies an xterm/kitty modifier parameter and kitty event type to a key.
KeyEvent with_modifiers(KeyEvent key, std::uint32_t modifiers, std::uint32_t event_type) {
    key.control_state |= modifier_state(modifiers);
    if (event_type == KITTY_RELEASE) key.key_down = false;
    return key;
}

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> in, bool idle, unsigned code_page, std::vector<KeyEvent>& out)
        : in_(in), idle_(idle), code_page_(code_page), out_(&out) {}

    Step at(std::size_t pos) {
        std::uint8_t b = in_[pos];
        if (b == ESC) return escape(pos);
        if (b >= 0x80) return utf8_text(pos);
        emit(b < 0x20 || b == 0x7F ? control_key(b) : printable_key(b));
        return {1, Kind::other};
    }

private:
    std::span<const std::uint8_t> in_;
    bool idle_;
    unsigned code_page_;
    std::vector<KeyEvent>* out_;

    std::size_t size() const { return in_.size(); }
    void emit(const KeyEvent& key) { out_->push_back(key); }

    // `ESC c` read as Alt with the printable character c; uses two bytes.
    Step alt_char(std::size_t pos) {
        KeyEvent key = printable_key(in_[pos + 1]);
        key.control_state |= LEFT_ALT_PRESSED;
        emit(key);
        return {2, Kind::other};
    }

    Step escape_key() {
        emit(control_key(ESC));
        return {1, Kind::other};
    }

    Step escape(std::size_t pos) {
        if (pos + 1 >= size()) return idle_ ? escape_key() : NEED_MORE;
        std::uint8_t b = in_[pos + 1];
        switch (b) {
            case '[': return csi(pos, idle_);
            case 'O': return ss3(pos, idle_);
            case ']':
            case 'P':
            case '_': return control_string(pos);
            case ESC: return double_escape(pos);
            default: break;
        }
        if (b < 0x80) {
            KeyEvent key = b < 0x20 || b == 0x7F ? control_key(b) : printable_key(b);
            key.control_state |= LEFT_ALT_PRESSED;
            emit(key);
            return {2, Kind::other};
        }
        Utf8 text = scan_utf8(pos + 1);
        if (text.status == Utf8::incomplete && !idle_) return NEED_MORE;
        if (text.status != Utf8::ok) return escape_key();
        KeyEvent key = make_key(0, char_byte(text.code_point, code_page_), LEFT_ALT_PRESSED);
        emit(key);
        return {1 + text.length, Kind::other};
    }

    // ESC ESC: rxvt's Alt prefix before a legacy key sequence, otherwise the Esc key.
    Step double_escape(std::size_t pos) {
        if (pos + 2 >= size()) return idle_ ? escape_key() : NEED_MORE;
        std::uint8_t c = in_[pos + 2];
        if (c != '[' && c != 'O') return escape_key();
        std::vector<KeyEvent> inner;
        std::vector<KeyEvent>* outer = out_;
        out_ = &inner;
        Step step = c == '[' ? csi(pos + 1, false) : ss3(pos + 1, false);
        out_ = outer;
        if (step.kind == Kind::need_more) return idle_ ? escape_key() : NEED_MORE;
        if (step.kind != Kind::legacy_key || inner.size() != 1) return escape_key();
        inner.front().control_state |= LEFT_ALT_PRESSED;
        emit(inner.front());
        return {1 + step.used, Kind::legacy_key};
    }

    // CSI: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, final byte 0x40-0x7E.
    Step csi(std::size_t pos, bool idle) {
        const std::size_t start = pos + 2;
        if (start < size() && in_[start] == '[') return linux_console(pos, idle);
        std::size_t i = start;
        std::optional<std::uint8_t> final_byte;
        while (i < size()) {
            std::uint8_t b = in_[i];
            if (b >= 0x20 && b <= 0x3F) {
                if (b == '$' && is_rxvt_suffix(start, i)) {
                    final_byte = b;
                    break;
                }
                // Over-long: dropped as far as the limit, wherever the reads were split.
                if (i - start == KEY_DECODER_MAX_CSI_BODY) return {i + 1 - pos, Kind::other};
                ++i;
                continue;
            }
            if (b >= 0x40 && b <= 0x7E) {
                final_byte = b;
                break;
            }
            // A byte that cannot belong to a CSI sequence ends it.
            if (i == start) return alt_char(pos);
            return {i - pos, Kind::other};
        }
        const std::size_t body = i - start;
        if (!final_byte) {
            if (!idle) return NEED_MORE;
            if (body == 0) return alt_char(pos);
            return {i - pos, Kind::other};
        }
        return {i + 1 - pos, csi_key(in_.subspan(start, body), *final_byte)};
    }

    // rxvt's `CSI n $` (Shift+key): '$' after nothing but digits ends the sequence.
    bool is_rxvt_suffix(std::size_t start, std::size_t dollar) const {
        if (dollar == start) return false;
        for (std::size_t j = start; j < dollar; ++j) {
            if (in_[j] < '0' || in_[j] > '9') return false;
        }
        return true;
    }

    // Linux console F1 to F5: `CSI [ A` to `CSI [ E`.
    Step linux_console(std::size_t pos, bool idle) {
        const std::size_t i = pos + 3;
        if (i >= size()) return idle ? alt_char(pos) : NEED_MORE;
        std::uint8_t b = in_[i];
        if (b >= 'A' && b <= 'E') {
            emit(make_key(static_cast<std::uint16_t>(VK_F1 + (b - 'A')), 0));
            return {4, Kind::legacy_key};
        }
        if (b >= 0x40 && b <= 0x7E) return {4, Kind::other};
        return {3, Kind::other};
    }

    Kind csi_key(std::span<const std::uint8_t> body, std::uint8_t final_byte) {
        // A private marker (< = > ?) starts terminal replies: kitty flags (CSI ? flags u),
        // device attributes, mode reports, mouse reports. All dropped.
        if (!body.empty() && body[0] >= 0x3C && body[0] <= 0x3F) return Kind::other;
        Params params;
        if (!parse_params(body, params)) return Kind::other;
        switch (final_byte) {
            case '_': win32_key(params); return Kind::other;
            case 'u': kitty_key(params); return Kind::other;
            case '~': return tilde(params);
            case '$': return rxvt_suffixed(params, SHIFT_PRESSED);
            case '^': return rxvt_suffixed(params, LEFT_CTRL_PRESSED);
            case '@': return rxvt_suffixed(params, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
            case 'a':
            case 'b':
            case 'c':
            case 'd':
                // rxvt Shift+arrows.
                if (params.count != 0) return Kind::other;
                return emit_legacy(cursor_key(static_cast<std::uint8_t>(final_byte - 'a' + 'A')), SHIFT_PRESSED);
            default: break;
        }
        // `CSI 1;m X`: the first parameter is 1 or absent. Anything else (a cursor position
        // report `CSI row;col R` above all) is no key.
        if (params.get(0, 0, 1) != 1) return Kind::other;
        std::optional<KeyEvent> key = cursor_key(final_byte);
        if (!key) return Kind::other;
        emit(with_modifiers(*key, params.get(1, 0, 1), params.get(1, 1, 1)));
        return Kind::legacy_key;
    }

    Kind emit_legacy(std::optional<KeyEvent> key, std::uint32_t state) {
        if (!key) return Kind::other;
        key->control_state |= state;
        emit(*key);
        return Kind::legacy_key;
    }

    // `CSI number;modifiers[:event] ~`, xterm's modifyOtherKeys `CSI 27;modifiers;code ~` and
    // the bracketed-paste markers `CSI 200~` and `CSI 201~` (dropped).
    Kind tilde(const Params& params) {
        if (!params.has(0)) return Kind::other;
        std::uint32_t number = params.get(0, 0, 0);
        if (number == 27 && params.count >= 3) {
            text_key(params.get(2, 0, 0), params.get(1, 0, 1), 1, std::nullopt, std::nullopt, std::nullopt);
            return Kind::other;
        }
        std::optional<KeyEvent> key = tilde_key(number);
        if (!key) return Kind::other;
        emit(with_modifiers(*key, params.get(1, 0, 1), params.get(1, 1, 1)));
        return Kind::legacy_key;
    }

    // rxvt `CSI n $`, `CSI n ^`, `CSI n @`: Shift, Ctrl, Ctrl+Shift.
    Kind rxvt_suffixed(const Params& params, std::uint32_t state) {
        if (params.count != 1 || !params.has(0)) return Kind::other;
        return emit_legacy(tilde_key(params.get(0, 0, 0)), state);
    }

    // win32-input-mode: `CSI Vk;Sc;Uc;Kd;Cs;Rc _`.
    void win32_key(const Params& params) {
        KeyEvent key;
        key.virtual_key = clamp16(params.get(0, 0, 0));
        key.scan_code = clamp16(params.get(1, 0, 0));
        key.ascii_char = char_byte(params.get(2, 0, 0), code_page_);
        key.key_down = params.get(3, 0, 0) != 0;
        key.control_state = params.get(4, 0, 0);
        key.repeat_count = clamp16(params.get(5, 0, 1));
        emit(key);
    }

    // kitty: `CSI code[:shifted[:base]];modifiers[:event];text u`.
    void kitty_key(const Params& params) {
        if (!params.has(0)) return;
        auto optional = [&](int p, int s) -> std::optional<std::uint32_t> {
            if (!params.has(p, s)) return std::nullopt;
            return params.get(p, s, 0);
        };
        text_key(params.get(0, 0, 0), params.get(1, 0, 1), params.get(1, 1, 1), optional(0, 1), optional(0, 2),
                 optional(2, 0));
    }

    // A key given by its kitty key code (a Unicode character or a functional key number).
    void text_key(std::uint32_t code, std::uint32_t modifiers, std::uint32_t event_type,
                  std::optional<std::uint32_t> shifted, std::optional<std::uint32_t> base,
                  std::optional<std::uint32_t> text) {
        std::optional<KeyEvent> key;
        const std::uint32_t state = modifier_state(modifiers);
        if (code >= 57344 && code <= 63743) {
            key = kitty_functional_key(code);
        } else if (code < 0x20 || code == 0x7F) {
            key = control_key(static_cast<std::uint8_t>(code));
        } else if (code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
            char32_t c = code;
            if (state & SHIFT_PRESSED) c = shifted ? *shifted : shifted_char(code);
            if ((state & CAPSLOCK_ON) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
            std::uint8_t byte = char_byte(c, code_page_);
            if (state & LEFT_CTRL_PRESSED) {
                if (std::optional<std::uint8_t> control = ctrl_char(code)) byte = *control;
            }
            if (text) byte = char_byte(*text, code_page_);
            std::uint32_t layout_key = base && *base < 0x80 ? *base : code;
            key = make_key(virtual_key_of(layout_key), byte);
        }
        if (!key) return;
        emit(with_modifiers(*key, modifiers, event_type));
    }

    // SS3: `ESC O X`, optionally with a modifier (`ESC O 1;5 P` or `ESC O 5 P`).
    Step ss3(std::size_t pos, bool idle) {
        const std::size_t start = pos + 2;
        if (start >= size()) return idle ? alt_char(pos) : NEED_MORE;
        std::size_t i = start;
        while (i < size() && i - start <= MAX_SS3_BODY && ((in_[i] >= '0' && in_[i] <= '9') || in_[i] == ';')) ++i;
        if (i - start > MAX_SS3_BODY) return {i - pos, Kind::other};
        if (i >= size()) return idle ? Step{i - pos, Kind::other} : NEED_MORE;
        std::uint8_t b = in_[i];
        if (b < 0x40 || b > 0x7E) {
            if (i == start) return alt_char(pos);
            return {i - pos, Kind::other};
        }
        Params params;
        parse_params(in_.subspan(start, i - start), params);
        std::uint32_t modifiers = params.count >= 2 ? params.get(1, 0, 1) : params.get(0, 0, 1);
        std::optional<KeyEvent> key;
        std::uint32_t state = 0;
        if (b >= 'a' && b <= 'd') {
            // rxvt Ctrl+arrows.
            key = cursor_key(static_cast<std::uint8_t>(b - 'a' + 'A'));
            state = LEFT_CTRL_PRESSED;
        } else {
            key = cursor_key(b);
            if (!key) key = keypad_key(b);
        }
        if (!key) return {i + 1 - pos, Kind::other};
        key->control_state |= state | modifier_state(modifiers);
        emit(*key);
        return {i + 1 - pos, Kind::legacy_key};
    }

    // OSC, DCS and APC strings: terminal replies, dropped.
    Step control_string(std::size_t pos) {
        auto aborted = [&](std::size_t at) {
            if (at == pos + 2) return alt_char(pos);
            return Step{at - pos, Kind::other};
        };
        std::size_t i = pos + 2;
        while (true) {
            // Over-long: dropped as far as the limit, wherever the reads were split.
            if (i - pos == KEY_DECODER_MAX_STRING) return {i - pos, Kind::other};
            if (i >= size()) break;
            std::uint8_t b = in_[i];
            if (b == BEL) return {i + 1 - pos, Kind::other};
            if (b == ESC) {
                if (i + 1 >= size()) break;
                if (in_[i + 1] == '\\') return {i + 2 - pos, Kind::other};
                return aborted(i);
            }
            if (b < 0x20) return aborted(i);
            ++i;
        }
        const std::size_t length = size() - pos;
        if (!idle_) return NEED_MORE;
        if (length == 2) return alt_char(pos);
        return {length, Kind::other};
    }

    struct Utf8 {
        enum Status { ok, incomplete, invalid } status;
        std::size_t length;  // ok: bytes of the character; invalid: bytes to drop
        char32_t code_point;
    };

    Utf8 scan_utf8(std::size_t pos) const {
        const std::uint8_t b0 = in_[pos];
        std::size_t length;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return {Utf8::invalid, 1, 0};
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (pos + k >= size()) return {Utf8::incomplete, 0, 0};
            const std::uint8_t b = in_[pos + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {Utf8::invalid, k, 0};
            cp = (cp << 6) | (b & 0x3F);
        }
        return {Utf8::ok, length, cp};
    }

    Step utf8_text(std::size_t pos) {
        Utf8 text = scan_utf8(pos);
        if (text.status == Utf8::incomplete) return idle_ ? Step{size() - pos, Kind::other} : NEED_MORE;
        if (text.status == Utf8::invalid) return {text.length, Kind::other};
        emit(make_key(0, char_byte(text.code_point, code_page_)));
        return {text.length, Kind::other};
    }
};

}  // namespace

KeyDecodeResult decode_keys(std::span<const std::uint8_t> pending, bool input_idle, unsigned code_page) {
    KeyDecodeResult result;
    Decoder decoder(pending, input_idle, code_page, result.events);
    std::size_t pos = 0;
    while (pos < pending.size()) {
        Step step = decoder.at(pos);
        if (step.kind == Kind::need_more) break;
        pos += step.used;
    }
    result.consumed = pos;
    return result;
}

}  // namespace varnel::platform
