// Standard input's descriptor polls readable with data and at its end alike.
#include "platform/standard_input.h"

#include <unistd.h>

namespace varnel::platform {
namespace {

class StandardInput final : public Waitable {
public:
    NativeWaitHandle native_wait_handle() const override { return STDIN_FILENO; }
};

}  // namespace

Waitable* standard_input_waitable() {
    static StandardInput input;
    return &input;
}

}  // namespace varnel::platform
