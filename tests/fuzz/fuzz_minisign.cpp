// minisign's signature and public key texts as a hostile server (the signature) or a settings
// file (the keys) may hold them: parsed or refused with SignatureError, never anything else;
// and no signature verifies that the keys did not make.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const minisign::PublicKey key = minisign::parse_public_key(text);
        fuzz::require(minisign::parse_public_key(minisign::public_key_line(key)).key == key.key);
    } catch (const minisign::SignatureError&) {
    }
    try {
        const minisign::Signature sig = minisign::parse_signature(text);
        const minisign::Signature again = minisign::parse_signature(minisign::signature_text(sig));
        fuzz::require(again.signature == sig.signature && again.key_id == sig.key_id &&
                      again.trusted_comment == sig.trusted_comment &&
                      again.global_signature == sig.global_signature);
    } catch (const minisign::SignatureError&) {
    }
    // A key of the tests' (tests/data/publish_a.pub), twice under the signature's id: a
    // signature that was not made by it never verifies, whatever its id.
    static const minisign::PublicKey a =
        minisign::parse_public_key("RWS9LvBpvod6pa8dn2+yzTZ5M/8feUpHxTlDdUeqtWahmFDuB26MiBWJ");
    try {
        minisign::PublicKey same_id = a;
        const minisign::Signature sig = minisign::parse_signature(text);
        same_id.id = sig.key_id;
        minisign::verify("{\"format\":1}", text, {same_id, same_id});
        std::abort();  // a forgery verified
    } catch (const minisign::SignatureError&) {
    }
    return 0;
}
