// torquell-dump -m --key: a manifest trusted only when its detached
// signature verifies with one of the keys, for keys and signatures as
// openssl's common commands make them.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {

// Makes key pairs and signatures with the openssl program, runs torquell-dump on signed manifests
// and compares its exit status and output. The fixture writes a manifest and the container it
// describes; a test signs m.json while it still holds those bytes and then varies the manifest,
// the signature, the keys or the image. Status 1 is expected where a check was made and failed, 2
// where the run could not be carried through. Steps of one test share the scratch folder and reuse
// its file names, so each step sees what earlier ones left. The last test goes on to -a, with
// plain files in the place of devices.
const char k_openssl[] = "/usr/bin/openssl";

// One way of making a key and signing with it. Ed25519 takes the message itself and hashes it
// internally, while the ECDSA and RSA kinds sign a SHA-256 digest computed first, so sign() needs
// to know which openssl command fits; raw tells it.
struct key_kind {
    const char* name;
    std::vector<std::string> genpkey;  // the options of openssl genpkey
    bool raw;                          // signed over the bytes (pkeyutl -rawin), not their SHA-256
};

// The first test runs through all three kinds. The other two take k_kinds[0], and one of them
// signs further manifests by hand with pkeyutl -rawin, so the first entry has to stay a kind with
// raw set.
const key_kind k_kinds[] = {
    {"ed25519", {"-algorithm", "ed25519"}, true},
    {"ecdsa_p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, false},
    {"rsa_3072", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}, false},
};

class signed_manifest : public scratch_test {
protected:
    // The lengths 5000 and 70000 are also written out as "size" in the manifest text, and the last
    // test uses them to cut the device contents. A change here has to be made in those places too.
    const std::string boot = pattern_bytes(5000, 1), kernel = pattern_bytes(70000, 2);

    void SetUp() override
    {
        // The base class goes first, because path() and write_file() below work in the scratch
        // folder. A skip in SetUp() keeps the test body from running, so no test has to ask again
        // whether openssl is there.
        scratch_test::SetUp();
        if (access(k_openssl, X_OK) != 0)
            GTEST_SKIP() << "no " << k_openssl << " to make keys and signatures with";
        write_file(path("m.json"), manifest_text());
        write_file(path("fw.img"), container(kernel));
    }

    // Gives the same bytes each time for the same argument, which the tests rely on: they
    // overwrite m.json and later write it back, and the signature made at the start has to fit
    // again. An empty kernel_sha stands for the true digest of kernel; another value gives a
    // well-formed manifest with different bytes. The kernel block names no offset, which matches
    // the 0 that container() puts in its header.
    std::string manifest_text(const std::string& kernel_sha = "") const
    {
        return R"({"format": 1, "signature": "board-7", "blocks": [
    {"file": "boot.bin", "devname": "boot", "offset": 1024, "size": 5000, "sha256": ")" +
               sha256_hex(boot) + R"("},
    {"file": "kernel.bin", "devname": "nand0", "size": 70000, "sha256": ")" +
               (kernel_sha.empty() ? sha256_hex(kernel) : kernel_sha) + R"("}]}
)";
    }

    // Builds the image block by block, so that each header's digest is computed from the payload
    // passed in. A changed kernel therefore still makes a container that is consistent in itself,
    // and what gives it away is the SHA-256 in the manifest.
    std::string container(const std::string& kernel_payload) const
    {
        return expect_image_header("board-7") + expect_block(boot, "boot", 1024) +
               expect_block(kernel_payload, "nand0", 0);
    }

    // Runs openssl in the scratch folder; the test fails when it does.
    void openssl(const std::vector<std::string>& args) const
    {
        run_result r = run_program(k_openssl, args, dir_);
        // A fatal assertion returns from the function it stands in, which must be void. The
        // calling test is marked as failed but goes on with its next line.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Makes a key pair: NAME.pem, the private key, and NAME.pub.
    void make_key(const key_kind& k, const std::string& name) const
    {
        // The -out option comes first and the options of the kind are appended, for example:
        // genpkey -out release.pem -algorithm ed25519. The public half is then derived from the
        // private file, so the two belong together.
        std::vector<std::string> args = {"genpkey", "-out", name + ".pem"};
        args.insert(args.end(), k.genpkey.begin(), k.genpkey.end());
        openssl(args);
        openssl({"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"});
    }

    // Signs the manifest with NAME.pem into sig, as the README says.
    void sign(const key_kind& k, const std::string& name, const std::string& sig = "m.json.sig") const
    {
        // Both branches read m.json from disk, not from a string, so the signature covers whatever
        // that file holds at the moment of the call. A test has to sign before it changes the
        // manifest.
        if (k.raw)
            openssl({"pkeyutl", "-sign", "-inkey", name + ".pem", "-rawin", "-in", "m.json", "-out", sig});
        else
            openssl({"dgst", "-sha256", "-sign", name + ".pem", "-out", sig, "m.json"});
    }
};

const std::string k_match = "2 blocks match the manifest\n";

TEST_F(signed_manifest, only_a_signature_one_of_the_keys_verifies_is_trusted)
{
    for (const key_kind& k : k_kinds) {
        // Each kind reuses the names release, other and m.json.sig. The manifest is written back
        // near the end of the loop body, since the next kind's sign() would otherwise cover what
        // the previous cases left in m.json.
        SCOPED_TRACE(k.name);
        make_key(k, "release");
        make_key(k, "other");
        sign(k, "release");
        // Kept in memory because the cases below overwrite m.json.sig, and a case that names no
        // signature of its own needs the good one back.
        const std::string signature = read_file(path("m.json.sig"));
        std::string changed_kernel = kernel;
        // Flips one bit and keeps the length at 70000, so the size given in the manifest still
        // fits and the digest alone differs.
        changed_kernel[4321] ^= 0x10;
        const std::string not_by = "torquell-dump: m.json: the signature m.json.sig does not verify with ";
        // In manifest and image an empty string asks for the default. That would not do for
        // signature, where an empty file is itself a case, so it is optional: {} writes the good
        // signature and std::string() writes a file of no bytes. Where the signature is refused,
        // out is empty: no comparison with the manifest is reported.
        const struct {
            const char* name;
            std::vector<std::string> keys;
            std::string manifest;                  // empty: as signed
            std::optional<std::string> signature;  // none: as made
            std::string image;                     // empty: the container the manifest describes
            int status;
            std::string out, err;
        } cases[] = {
            {"good_signature", {"release.pub"}, "", {}, "", 0, k_match, ""},
            // Its MD5 recomputed: whole in itself, not what was signed.
            {"payload_changed",
             {"release.pub"},
             "",
             {},
             container(changed_kernel),
             1,
             "problem: block 2: sha256 " + sha256_hex(changed_kernel) + ", the manifest says " + sha256_hex(kernel) +
                 "\n",
             "torquell-dump: fw.img: block 2: sha256 " + sha256_hex(changed_kernel) + ", the manifest says " +
                 sha256_hex(kernel) + "\n"},
            {"wrong_key", {"other.pub"}, "", {}, "", 1, "", not_by + "the key other.pub\n"},
            {"second_key_verifies", {"other.pub", "release.pub"}, "", {}, "", 0, k_match, ""},
            {"first_key_verifies", {"release.pub", "other.pub"}, "", {}, "", 0, k_match, ""},
            // The changed payload's own SHA-256 written into the manifest.
            {"manifest_changed_after_signing",
             {"release.pub", "other.pub"},
             manifest_text(sha256_hex(changed_kernel)),
             {},
             container(changed_kernel),
             1,
             "",
             not_by + "any of the keys release.pub, other.pub\n"},
            {"manifest_with_a_byte_more",
             {"release.pub"},
             manifest_text() + " ",
             {},
             "",
             1,
             "",
             not_by + "the key release.pub\n"},
            {"signature_truncated",
             {"release.pub"},
             "",
             signature.substr(0, signature.size() - 1),
             "",
             1,
             "",
             not_by + "the key release.pub\n"},
            {"signature_empty", {"release.pub"}, "", std::string(), "", 1, "", not_by + "the key release.pub\n"},
        };
        // All three input files are written anew in each round, so no case depends on the one
        // before it. The case manifest_with_a_byte_more adds a space after the JSON: its content
        // is the same, but the signature is over bytes, so it no longer verifies.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            write_file(path("m.json"), c.manifest.empty() ? manifest_text() : c.manifest);
            write_file(path("m.json.sig"), c.signature.value_or(signature));
            write_file(path("fw.img"), c.image.empty() ? container(kernel) : c.image);
            std::vector<std::string> args = {"-m", "m.json"};
            // Gives one --key per entry, in the order of the case. The cases with two keys try the
            // good one in both places, so a match must be found whether it comes first or second.
            for (const std::string& key : c.keys)
                args.insert(args.end(), {"--key", key});
            args.push_back("fw.img");
            run_result r = dump(args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }

        // Elsewhere, named by --signature; the container from a pipe.
        write_file(path("m.json"), manifest_text());
        write_file(path("release.sig"), signature);
        // The default name has to be gone before the next run. Were m.json.sig still there, a run
        // that ignored --signature would pass too. Its absence also sets up the later run without
        // --signature.
        ASSERT_EQ(remove(path("m.json.sig").c_str()), 0);
        run_result r =
            dump_pipe({"-m", "m.json", "--key", "release.pub", "--signature", "release.sig"}, container(kernel));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, k_match);
        // And missing where it is looked for.
        r = dump({"-m", "m.json", "--key", "release.pub", "fw.img"});
        // A signature file that cannot be read is status 2, unlike the 1 expected above for a
        // signature that was read and did not verify.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "torquell-dump: m.json.sig: failed to read signature file: No such file or directory\n");
        remove(path("release.sig").c_str());
    }
}

TEST_F(signed_manifest, what_cannot_be_trusted_or_used_is_trouble)
{
    make_key(k_kinds[0], "release");
    sign(k_kinds[0], "release");
    // These two keys are well formed but outside what is accepted: RSA with 1024 bits, below the
    // 2048 named in the message, and an elliptic curve other than P-256. They need no signature,
    // as the key itself is what the run refuses.
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "small.pem"});
    openssl({"pkey", "-in", "small.pem", "-pubout", "-out", "small.pub"});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1", "-out", "p384.pem"});
    openssl({"pkey", "-in", "p384.pem", "-pubout", "-out", "p384.pub"});
    write_file(path("garbage.pub"), "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n");
    // A manifest whose block has no sha256, signed all the same.
    write_file(path("weak.json"), R"({"format": 1, "signature": "board-7", "blocks": [
    {"file": "boot.bin", "devname": "boot", "offset": 1024, "size": 5000}]})");
    // The last run of this test needs it: without a sha256 in weak.json, the payload of the block
    // is compared with the file the manifest names.
    write_file(path("boot.bin"), boot);
    // sign() covers m.json alone, so the other manifests are signed directly. Their signatures are
    // good, which leaves the absent sha256 or size as the reason for the refusal.
    openssl({"pkeyutl", "-sign", "-inkey", "release.pem", "-rawin", "-in", "weak.json", "-out", "weak.json.sig"});
    write_file(path("unsized.json"), R"({"format": 1, "signature": "board-7", "blocks": [
    {"file": "boot.bin", "devname": "boot", "offset": 1024, "sha256": ")" +
                                         sha256_hex(boot) + R"("}]})");
    openssl({"pkeyutl", "-sign", "-inkey", "release.pem", "-rawin", "-in", "unsized.json", "-out", "unsized.json.sig"});
    // A directory of its own where only a library that cannot be loaded is.
    ASSERT_EQ(mkdir(path("broken").c_str(), 0755), 0);
    // The dynamic loader looks in LD_LIBRARY_PATH before the system's folders, so it meets this
    // file first and fails to load it. The folder serves a second case as well, as a --key
    // argument that is not a file.
    write_file(path("broken/libcrypto.so.3"), "not a library");
    const std::string unusable = "torquell-dump: ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"key_missing",
         {"-m", "m.json", "--key", "none.pub", "fw.img"},
         {},
         2,
         "torquell-dump: none.pub: failed to read key file: No such file or directory\n"},
        {"key_a_folder",
         {"-m", "m.json", "--key", "broken", "fw.img"},
         {},
         2,
         "torquell-dump: broken: failed to read key file: Is a directory\n"},
        {"private_key",
         {"-m", "m.json", "--key", "release.pem", "fw.img"},
         {},
         2,
         unusable + "release.pem: unusable key file: not a public key in PEM form\n"},
        {"garbage_key",
         {"-m", "m.json", "--key", "garbage.pub", "fw.img"},
         {},
         2,
         unusable + "garbage.pub: unusable key file: not a public key in PEM form\n"},
        {"rsa_of_1024_bits",
         {"-m", "m.json", "--key", "small.pub", "fw.img"},
         {},
         2,
         unusable + "small.pub: unusable key file: an RSA key of 1024 bits, fewer than 2048\n"},
        {"another_curve",
         {"-m", "m.json", "--key", "p384.pub", "fw.img"},
         {},
         2,
         unusable + "p384.pub: unusable key file: an elliptic curve key on secp384r1, not on P-256 (prime256v1)\n"},
        // One good key does not make up for one that cannot be used.
        {"a_good_key_and_an_unusable_one",
         {"-m", "m.json", "--key", "release.pub", "--key", "small.pub", "fw.img"},
         {},
         2,
         unusable + "small.pub: unusable key file: an RSA key of 1024 bits, fewer than 2048\n"},
        {"no_libcrypto",
         {"-m", "m.json", "--key", "release.pub", "fw.img"},
         {"LD_LIBRARY_PATH=" + path("broken")},
         2,
         "torquell-dump: m.json: its signature cannot be checked: libcrypto cannot be loaded\n"},
        // MD5 cannot vouch for a payload: a signed manifest names each SHA-256.
        {"block_without_sha256",
         {"-m", "weak.json", "--key", "release.pub", "fw.img"},
         {},
         2,
         "torquell-dump: weak.json: block 1: \"sha256\": missing; a signed manifest gives every "
         "block's size and sha256\n"},
        {"block_without_size",
         {"-m", "unsized.json", "--key", "release.pub", "fw.img"},
         {},
         2,
         "torquell-dump: unsized.json: block 1: \"size\": missing; a signed manifest gives every "
         "block's size and sha256\n"},
        {"key_without_m", {"--key", "release.pub", "fw.img"}, {}, 2, "torquell-dump: --key goes with -m\n"},
        {"signature_without_key",
         {"-m", "m.json", "--signature", "m.json.sig", "fw.img"},
         {},
         2,
         "torquell-dump: --signature goes with --key\n"},
        {"empty_key_name",
         {"-m", "m.json", "--key", "", "fw.img"},
         {},
         2,
         "torquell-dump: --key and --signature take a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        opts.env = c.env;
        run_result r = run_program(k_dump_bin, c.args, dir_, opts);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Compares just the beginning of the error output, cut to the length of the expected text,
        // so anything printed after it is left open. Standard output has to be empty in each case.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    // Without --key, the same weak manifest is checked, its block's payload
    // against its file.
    write_file(path("fw1.img"), expect_image_header("board-7") + expect_block(boot, "boot", 1024));
    run_result r = dump({"-m", "weak.json", "fw1.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 block matches the manifest\n");
}

}  // namespace

namespace {

// -a -m --key: nothing is written unless the signature verifies and the
// container is the signed manifest's exactly, both known before the first
// write; the payloads are hashed again as they are written.
TEST_F(signed_manifest, apply_writes_only_what_was_signed)
{
    make_key(k_kinds[0], "release");
    make_key(k_kinds[0], "other");
    sign(k_kinds[0], "release");
    ASSERT_EQ(mkdir(path("dev").c_str(), 0755), 0);
    // Both are longer than what is written into them, and each is filled with one letter, so the
    // bytes before and after a payload can be checked for having stayed as they were.
    const std::string old_boot(8192, 'b'), old_nand(80000, 'n');
    auto reset = [&]() {
        write_file(path("dev/boot"), old_boot);
        write_file(path("dev/nand0"), old_nand);
    };
    auto left_alone = [&]() {
        return read_file(path("dev/boot")) == old_boot && read_file(path("dev/nand0")) == old_nand;
    };
    std::string changed_kernel = kernel;
    changed_kernel[17] ^= 0x01;
    // An empty err compares nothing, since substr(0, 0) is empty as well. The value in env is 36 +
    // 60 + 3 = 99: the image header takes 36 bytes and the block header 60, so the first payload
    // starts at 96 and the byte changed is its fourth.
    const struct {
        const char* name;
        std::vector<std::string> keys;
        std::string image;  // empty: the container the manifest describes
        std::vector<std::string> env;
        int status;
        std::string err;  // its start
    } refused[] = {
        {"payload_changed", {"release.pub"}, container(changed_kernel), {}, 1, ""},
        {"wrong_key",
         {"other.pub"},
         "",
         {},
         1,
         "torquell-dump: m.json: the signature m.json.sig does not verify with the key other.pub\n"},
        // Changed once every check has passed: the payload hashed as it goes
        // is not the one checked, and the run stops there.
        {"changed_after_the_checks",
         {"release.pub"},
         "",
         {"TORQUELL_TEST_CHANGE_BYTE=" + std::to_string(36 + 60 + 3)},
         2,
         "torquell-dump: fw.img: block 1: its payload changed after it was checked"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Puts the old contents back first, so that left_alone() judges this run and not an
        // earlier one.
        reset();
        write_file(path("fw.img"), c.image.empty() ? container(kernel) : c.image);
        std::vector<std::string> args = {"-a", "--devices", "dev", "-m", "m.json"};
        for (const std::string& key : c.keys)
            args.insert(args.end(), {"--key", key});
        args.push_back("fw.img");
        run_options opts;
        opts.env = c.env;
        run_result r = run_program(k_dump_bin, args, dir_, opts);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // The case with an environment changes the payload after the checks, when writing may
        // already have begun, so it makes no promise about the devices. The other refusals come
        // before the first write and must leave both files as they were.
        if (c.env.empty()) {
            EXPECT_TRUE(left_alone());
        }
    }

    reset();
    write_file(path("fw.img"), container(kernel));
    run_result r =
        run_program(k_dump_bin, {"-a", "--devices", "dev", "-m", "m.json", "--key", "release.pub", "fw.img"}, dir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Boot goes to offset 1024: bytes 0 to 1023 stay, 1024 to 6023 are the payload, and the 2168
    // bytes from 6024 on stay. Kernel goes to 0 and leaves the last 10000 bytes. Comparing inside
    // EXPECT_TRUE keeps binary data out of a failure message.
    EXPECT_TRUE(read_file(path("dev/boot")) == old_boot.substr(0, 1024) + boot + old_boot.substr(1024 + 5000));
    EXPECT_TRUE(read_file(path("dev/nand0")) == kernel + old_nand.substr(70000));
}

}  // namespace
