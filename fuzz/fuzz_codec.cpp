// Every payload record of the wire codec: the first byte picks the record, the
// rest is the JSON text. Whatever decodes must encode, decode again and encode
// to the same text (a stable round trip).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_codec.h"

namespace {

using namespace ostrel::wire;

// Decodes, encodes, decodes and encodes again, and aborts when the second decode fails or the two
// encodings differ. The abort is what makes the fuzzer record the input as a failure.
template <class T>
void roundTrip(std::string_view text) {
    auto first = decodeJson<T>(text);
    // Input that does not decode is a normal outcome and ends the run quietly.
    if (!first) return;
    std::string once;
    appendJson(once, first.value());
    auto second = decodeJson<T>(once);
    if (!second) {
        std::fprintf(stderr, "re-decoding failed: %s\n%s\n", second.error().text.c_str(), once.c_str());
        std::abort();
    }
    std::string twice;
    appendJson(twice, second.value());
    // Compares the two encodings, not the input with the first one, because valid JSON may differ
    // from the encoder's text in white space or member order.
    if (once != twice) {
        std::fprintf(stderr, "unstable round trip:\n%s\n%s\n", once.c_str(), twice.c_str());
        std::abort();
    }
}

using Decoder = void (*)(std::string_view);
// The position in this table is what the first input byte selects, so inserting or reordering
// entries changes which record a saved input exercises.
const Decoder kDecoders[] = {
    roundTrip<AckPayload>,
    roundTrip<ForceDisconnectPayload>,
    roundTrip<ConnectionRequestPayload>,
    roundTrip<JoinRequestPendingPayload>,
    roundTrip<JoinRequestPayload>,
    roundTrip<JoinAcceptedPayload>,
    roundTrip<ServerPasswordCheckPayload>,
    roundTrip<ServerPasswordResultPayload>,
    roundTrip<StaleSessionProbePayload>,
    roundTrip<UnencryptedPongPayload>,
    roundTrip<UserInListInfo>,
    roundTrip<ListSyncFragmentPayload>,
    roundTrip<IncrementalUpdatePayload>,
    roundTrip<ClientListHashVerificationPayload>,
    roundTrip<PeriodicHashCheckPayload>,
    roundTrip<EncryptedSenderKeyEntry>,
    roundTrip<SendEncryptedSenderKeyPayload>,
    roundTrip<InboxAddNotifyPayload>,
    roundTrip<InboxRemoveNotifyPayload>,
    roundTrip<InboxHashVerificationPayload>,
    roundTrip<InboxFullSyncRequestPayload>,
    roundTrip<InboxSyncFragmentPayload>,
    roundTrip<ShareTokenRequestPayload>,
    roundTrip<ShareTokenResponsePayload>,
    roundTrip<PhoneCallNotifyPayload>,
    roundTrip<RoomManagementPayload>,
    roundTrip<std::vector<UserInListInfo>>,
    roundTrip<std::vector<EncryptedSenderKeyEntry>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The selecting byte must exist. An input of just that byte goes on and tests the decoder with
    // empty text.
    if (size == 0) return 0;
    // The remainder keeps any byte inside the table: with 28 entries, byte 30 picks index 2,
    // ConnectionRequestPayload.
    const Decoder decode = kDecoders[data[0] % std::size(kDecoders)];
    decode(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}
