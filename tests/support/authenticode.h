// Authenticode signatures in the tests: a CA of the test's own, a code-signing certificate and
// a timestamping certificate it issued, for tools/sign-windows.sh with osslsigncode's offline
// timestamp authority, and osslsigncode's verdict on a signed file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace vesk::testing {

// The test's certificates (the code-signing one in a PKCS#12 file with a password), made anew.
struct TestPki {
    TempDir dir{"vesk-pki-"};
    std::filesystem::path ca = dir / "ca.crt";
    std::filesystem::path p12 = dir / "codesign.p12";
    std::filesystem::path password = dir / "codesign.pass";
    std::filesystem::path tsa_chain = dir / "tsa-chain.crt";
    std::filesystem::path tsa_key = dir / "tsa.key";

    TestPki() {
        write_text(dir / "codesign.ext",
                   "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=codeSigning\n");
        write_text(dir / "tsa.ext",
                   "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=critical,timeStamping\n");
        write_text(password, "test password\n");
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Vesk Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "-keyout ca.key -out ca.crt");
        for (const std::string name : {"codesign", "tsa"}) {
            run("openssl req -newkey rsa:2048 -nodes -subj '/CN=Vesk Test " + name + "' -keyout " +
                name + ".key -out " + name + ".csr");
            run("openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -in " + name +
                ".csr -extfile " + name + ".ext -out " + name + ".crt");
        }
        run("openssl pkcs12 -export -inkey codesign.key -in codesign.crt -certfile ca.crt "
            "-passout file:codesign.pass -out codesign.p12");
        run("cat tsa.crt ca.crt > tsa-chain.crt");
    }

    void run(const std::string& command) {
        ProcessOptions o;
        o.cwd = dir.path();
        const ProcessResult r = run_process({"/bin/sh", "-c", command}, o);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }

    // What tools/sign-windows.sh reads.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"VESK_SIGN_PKCS12", p12.string()},
                {"VESK_SIGN_PASSWORD_FILE", password.string()},
                {"VESK_SIGN_TSA_CERTS", tsa_chain.string()},
                {"VESK_SIGN_TSA_KEY", tsa_key.string()}};
    }

    // `osslsigncode verify` against the test CA, the timestamp's too.
    ProcessResult verify(const std::filesystem::path& file) const {
        return run_process({"/usr/bin/osslsigncode", "verify", "-CAfile", ca.string(),
                            "-TSA-CAfile", ca.string(), "-in", file.string()});
    }
};

// Whether osslsigncode found the signature and its timestamp good.
inline bool verified(const ProcessResult& r) {
    return r.exit_code == 0 && r.out.find("Signature verification: ok") != std::string::npos &&
           r.out.find("Timestamp Server Signature verification: ok") != std::string::npos;
}

}  // namespace vesk::testing
