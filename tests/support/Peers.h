#pragma once
// Network peers for tests: DCMTK's own command-line servers started as child
// processes, an in-process scriptable SCP that records what it is sent, and a
// TCP listener that never speaks. Everything listens on 127.0.0.1 only, on a
// port picked free at start, and is stopped (bounded) by its destructor so a
// failing test never leaves a process or thread behind.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class DcmDataset;

namespace tbtest {

// A fresh folder under $TMPDIR (or /tmp), removed recursively on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const;
    std::string File(const std::string& name) const; // Path() + "/" + name

  private:
    std::string path_;
};

// A loopback TCP port that was free a moment ago (bound to port 0, then
// released); callers that bind it themselves must cope with a rare race.
int FreeLoopbackPort();

// Writes a DICOM file `dir`/`name` from a dump text in dump2dcm's format by
// running dump2dcm (default: with meta header, "-g" to generate new UIDs is NOT
// added; pass it in extraArgs if wanted). Returns the full path; on failure
// records a test failure (ADD_FAILURE) and returns "".
std::string MakeDicomFile(const std::string& dir, const std::string& name,
                          const std::string& dumpText,
                          const std::vector<std::string>& extraArgs = {});

// Parses a small dump text into a data set. One element per line:
//   (gggg,eeee) VR [value]        e.g. (0010,0010) PN [Doe^John]
//   (gggg,eeee) VR                an empty element (universal matching key)
//   (gggg,eeee) SQ                opens a sequence; its items follow as lines
//   > (gggg,eeee) VR [value]      that start with one '>' per nesting level.
//   > (fffe,e000)                 starts a further item of the enclosing
//                                 sequence (the first item opens by itself).
// Anything after the closing ']' (like dump2dcm's "# 8, 1 PatientName") and
// lines that are empty or start with '#' are ignored. Multi-valued strings
// use '\' as in DICOM. Numeric VRs (US, UL, SS, SL, FL, FD, ...) are parsed
// from their decimal text. Records ADD_FAILURE and returns nullptr on a
// malformed line.
std::unique_ptr<DcmDataset> ParseDump(const std::string& text);

// Runs a program (looked up in PATH) with stdin from /dev/null, stdout and
// stderr captured together, in `workDir` if given; killed (with anything it
// forked) after `timeoutMs`. For DCMTK's command-line tools in tests.
struct ProgramResult {
    bool finished = false; // false: killed at the time-out or not started
    int exitCode = -1;
    std::string output;
};
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& workDir = "",
                         int timeoutMs = 30000);

// True if a C-ECHO to 127.0.0.1:`port` (calling "ECHOSCU") is answered with
// success within the time-out (connect, association and DIMSE).
bool EchoSucceeds(int port, const std::string& calledAET, int timeoutSeconds = 5);

// A DCMTK command-line server run as a child process. Its stdout/stderr go to
// a log file in its temporary folder. The Start* functions return only once
// the server answers C-ECHO (bounded, ~10 s, with a retry on another port if
// the chosen one was taken); on failure they record ADD_FAILURE, stop the
// process and return nullptr.
class DcmtkPeer {
  public:
    // storescp --aetitle AET -od <Folder()> [extraArgs] <port>
    static std::unique_ptr<DcmtkPeer> StartStoreScp(const std::string& aet = "STORESCP",
                                                    const std::vector<std::string>& extraArgs = {});
    // dcmqrscp -c <generated cfg> [extraArgs] <port>, with copies of the given
    // files indexed by dcmqridx into storage area <Folder()> for AE `aet` (any
    // calling AE, any peer host allowed). It forks a child per association
    // (its --single-process mode crashes in 3.6.7); Stop() ends them all.
    static std::unique_ptr<DcmtkPeer> StartQrScp(const std::string& aet,
                                                 const std::vector<std::string>& dicomFiles,
                                                 const std::vector<std::string>& extraArgs = {});
    // wlmscpfs -dfp <Folder()> -rfp <RequestFilesFolder()> [extraArgs] <port>;
    // each dump text (dump2dcm format) becomes <Folder()>/<aet>/<n>.wl (n from
    // 1), next to the lockfile wlmscpfs needs. Every incoming C-FIND
    // identifier is written by wlmscpfs as a dcmdump-style text file into
    // RequestFilesFolder() (see RequestFiles()), unless extraArgs bring their
    // own "-rfp"/"--request-file-path". Useful extraArgs: "-csk" returns the
    // Specific Character Set of the file; "-dfr" also serves entries that lack
    // attributes wlmscpfs otherwise requires (it skips incomplete files).
    static std::unique_ptr<DcmtkPeer> StartWlmScp(const std::string& aet,
                                                  const std::vector<std::string>& worklistDumps,
                                                  const std::vector<std::string>& extraArgs = {});
    ~DcmtkPeer();
    DcmtkPeer(const DcmtkPeer&) = delete;
    DcmtkPeer& operator=(const DcmtkPeer&) = delete;

    int Port() const;
    const std::string& Aet() const;
    pid_t Pid() const; // 0 once stopped
    // storescp output folder / dcmqrscp database folder / wlmscpfs worklist base folder
    const std::string& Folder() const;
    std::string Log() const;                        // everything the peer printed so far
    std::vector<std::string> ReceivedFiles() const; // regular files in Folder(), full paths, sorted
    void Stop();                                    // idempotent; SIGTERM, bounded wait, SIGKILL

    // wlmscpfs's request-file folder (inside the peer's temporary folder).
    const std::string& RequestFilesFolder() const;
    // Regular files in RequestFilesFolder(), full paths, sorted.
    std::vector<std::string> RequestFiles() const;
    // True while the child process has not exited.
    bool Running() const;

    struct Impl;

  private:
    explicit DcmtkPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct TestPeerConfig {
    // RejectUnlessVerification: an association that proposes no Verification
    // context is rejected, so a C-ECHO test passes and what follows fails.
    enum class Association { Accept, Reject, AcceptNoContexts, RejectUnlessVerification };
    Association association = Association::Accept;
    bool refuseSecondaryCapture = false;
    uint16_t echoStatus = 0x0000;
    uint16_t storeStatus = 0x0000;
    // AbortDuringEcho/AbortDuringStore: the command (and data set) is read,
    // then the peer sends A-ABORT and closes. ReleaseDuringStore: the store
    // request and data set are read, then the peer sends A-RELEASE-RQ instead
    // of C-STORE-RSP and waits (at most 3 s) for A-RELEASE-RP, an abort or a
    // close. A received data set is recorded in every mode.
    // NeverAnswer: the association is accepted, then everything is read and
    // ignored (A-RELEASE-RQ included) until the requestor closes or aborts
    // (A-ABORT makes the peer close at once) or the peer is destroyed.
    // SilentAfterStore: the store request and data set are read (and
    // recorded), then nothing is answered, as by NeverAnswer.
    enum class Fault {
        None,
        AbortDuringEcho,
        AbortDuringStore,
        ReleaseDuringStore,
        NeverAnswer,
        SilentAfterStore
    };
    Fault fault = Fault::None;
    // One text per pending (0xFF00) C-FIND response, in ParseDump's format.
    std::vector<std::string> findResponses;
    uint16_t findFinalStatus = 0x0000;
    // Wait before each response (pending and final); a C-CANCEL-RQ arriving
    // meanwhile is recorded and answered with a final 0xFE00 (Cancel).
    int findDelayMs = 0;
    // Read the C-FIND request, answer nothing, but keep watching for C-CANCEL
    // (recorded) until the requestor goes away or the peer is destroyed.
    bool findSilent = false;
    // The pending responses go out, then the peer sends A-ABORT in place of
    // the final response and closes: an answer cut short.
    bool findAbortAfterMatches = false;
    // How the peer writes its PDUs once the association is accepted, to
    // probe the requestor's reads:
    // - SplitHeaders: the first 3 bytes of every PDU, a 10 ms pause, the rest;
    // - StallInData: of the first P-DATA PDU after `wireAfterPdus` P-DATA
    //   PDUs, only the first 8 bytes, then silence until the requestor
    //   closes or the peer is destroyed;
    // - TrickleData: P-DATA PDUs after `wireAfterPdus` go one byte every
    //   `trickleMs`.
    enum class Wire { Whole, SplitHeaders, StallInData, TrickleData };
    Wire wire = Wire::Whole;
    int wireAfterPdus = 0;
    // The wire mode starts with this association (counted from 0), so that
    // a C-ECHO association before a store can go whole.
    int wireFromAssociation = 0;
    int trickleMs = 1000;
    // When > 0: the C-FIND's responses are written raw, the PDVs of this
    // many responses packed into each P-DATA PDU (the final response in the
    // last one), every identifier in two PDVs of different lengths. 0: each
    // response goes out as DCMTK sends it.
    int findResponsesPerPdu = 0;
    // When > 0: the C-FIND gets one pending response whose identifier nests
    // (0040,0100) sequences this deep (written raw, so the peer never parses
    // it), then a final success.
    int findNestingDepth = 0;
    // The title clients should call the peer by. It is not enforced: the
    // called AE title is recorded, not checked (DCMTK echoes it back in the
    // A-ASSOCIATE-AC); use Association::Reject to test a refusal.
    std::string aet = "TESTPEER";
};

struct AssociationRecord {
    std::string callingAET, calledAET, callingPresentationAddress, calledPresentationAddress;
    uint32_t maxPDU = 0; // the maximum PDU length the requestor proposed
    std::string implementationClassUID, implementationVersionName;
    struct Context {
        int id;
        std::string abstractSyntax;
        std::vector<std::string> transferSyntaxes; // in proposal order
    };
    std::vector<Context> contexts; // in proposal order
    // Which contexts were accepted (ids), and whether the requestor ended the
    // association with A-RELEASE-RQ (true) or otherwise (false).
    std::vector<int> acceptedContextIds;
    bool released = false;
};

// An in-process SCP on its own thread, listening on a free port from
// construction on and serving one association at a time. Accepts
// Verification and the Patient Root, Study Root and Modality Worklist C-FIND
// models in an uncompressed transfer syntax (preference: Explicit VR Little
// Endian, Implicit VR Little Endian, Explicit VR Big Endian), and every
// storage SOP class DCMTK knows (Secondary Capture included unless refused)
// in any transfer syntax, uncompressed preferred, else the first proposed.
// Other abstract syntaxes are refused. Every accessor is thread-safe and
// returns a copy; wait for asynchronous effects with WaitFor().
class TestPeer {
  public:
    explicit TestPeer(TestPeerConfig config = {});
    ~TestPeer(); // stops within ~2 s, aborting an open association
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    int Port() const;
    std::vector<AssociationRecord> Associations() const;
    // Affected SOP Instance UIDs of C-STORE-RQs whose data set was received.
    std::vector<std::string> StoredSOPInstanceUIDs() const;
    std::vector<std::unique_ptr<DcmDataset>> StoredDataSets() const;
    std::vector<std::unique_ptr<DcmDataset>> FindIdentifiers() const;
    std::vector<uint16_t> FindMessageIDs() const;
    std::vector<uint16_t> CancelMessageIDs() const; // MessageIDBeingRespondedTo of C-CANCEL-RQs
    int EchoCount() const;                          // C-ECHO-RQs received (answered or not)
    // Pending C-FIND responses with a match written to the requestor so far.
    int FindResponsesSent() const;
    // Polls `predicate` every ~10 ms until it is true or `timeoutMs` passed.
    bool WaitFor(std::function<bool()> predicate, int timeoutMs) const;

    // Associations that have ended (released, aborted, rejected or dropped);
    // handy to wait until the peer has finished with a client.
    int FinishedAssociations() const;
    // Accepted transfer syntax UID of each received C-STORE data set.
    std::vector<std::string> StoredTransferSyntaxes() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A data set in Implicit VR Little Endian (or Explicit VR Little Endian),
// raw bytes: Patient's Name "Deep^Nest", then `depth` nested (0040,0100)
// sequences of one item each, undefined lengths, and `prefix` (encoded
// elements that sort before (0010,0010)) in front.
std::string NestedSequenceBytes(int depth, bool explicitVR, const std::string& prefix = {});

// Replaces every "{key}" in text.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// A worklist item (dump2dcm text) with every attribute wlmscpfs insists on:
// patient ID "W<n>", the given character set, name and accession number.
std::string WorklistItem(const std::string& charset, const std::string& name, const std::string& n,
                         const std::string& accession);

// Accepts TCP connections on 127.0.0.1 and never writes a byte; for
// connect-succeeds-but-peer-is-silent time-out tests.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const;
    int AcceptedCount() const; // connections accepted so far

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tbtest
