// The output file: the muxer context, its byte stream, the header state, the first
// write error, the packets in the order they are handed in, and the trailer.
#pragma once

#include <string>
#include <vector>

#include "ffmpeg/av_ptr.h"
#include "common/stream_maker.h"
#include "platform/read_back.h"

namespace mp4w {

class RecoveryJournal;

class Muxer final : public StreamMaker {
public:
    Muxer() = default;
    ~Muxer();
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Creation, in this order: each 0, or a negative error that leaves the muxer closed
    // (no context).
    [[nodiscard]] int create(const AVOutputFormat* format, const std::string& fileName);
    // The muxer held to the host's file, and the title (null: none).
    [[nodiscard]] int setUp(const char* title);
    [[nodiscard]] int openFile();

    bool isOpen() const { return formatContext_ != nullptr; }
    bool headerWritten() const { return headerWritten_; }
    // Whether some write to the file failed; sticky.
    bool failed() const { return writeError_ != 0; }
    // Whether the file itself takes no more bytes (its byte stream failed); sticky.
    bool fileLost() const;
    // A picture or sound lost before it reached the muxer counts as a failed write.
    void noteLoss(int error) { noteWrite(error); }

    [[nodiscard]] int addStream(int id, const AVCodecContext* encoder, AVRational frameRate) override;
    // One attempt only; returns FFmpeg's result, AVERROR(EINVAL) for a second one or
    // for a stream the container cannot carry.
    [[nodiscard]] int writeHeader();
    // Rescales to the stream's time base and interleaves. Without a written header the
    // packet is dropped. A failed write loses that packet and is kept as the error.
    void writePacket(AVPacket* packet);
    // The trailer and the last bytes, after a written header; then the file is closed.
    // A QuickTime-family file on a seekable file is read back: its index must hold
    // every packet written (FFmpeg's muxer may write a broken index without an error).
    // 0, or the first error of the file: some part of it could not be written.
    [[nodiscard]] int finish();

    // The recovery file that follows every packet written, from the header on; null: none.
    void attachJournal(RecoveryJournal* journal) { journal_ = journal; }

    // For tests: the muxer context, or null.
    const AVFormatContext* context() const { return formatContext_.get(); }

private:
    [[nodiscard]] static int openOnlyTheOutput(AVFormatContext* s, AVIOContext** pb, const char* url,
                                 int flags, AVDictionary** options);
    void noteWrite(int result);
    [[nodiscard]] int closeFile();
    void discard();
    [[nodiscard]] int checkIndex() const;

    MuxingContextPtr formatContext_;
    std::string outputPath_;       // the host's file, as the host names it
    std::string outputUrl_;        // the one name the muxer may open: the host's file
    bool headerWritten_ = false;   // packets and the trailer need a written header
    bool headerTried_ = false;     // the muxers take one attempt at the header
    int writeError_ = 0;           // the first failure to reach the file
    bool writesToPipe_ = false;    // a FIFO: a reader that leaves must not end the host
    RecoveryJournal* journal_ = nullptr;
    std::vector<int64_t> packetsWritten_;  // per stream, the muxer took them
    platform::ReadBack readBack_;  // the output opened for reading: the file itself, renamed or not
};

}  // namespace mp4w
