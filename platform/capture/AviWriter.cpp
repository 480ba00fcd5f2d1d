#include "AviWriter.h"
#include "AviRepair.h"

#include "platform/Registry.h"
#include "common/OwnerOnly.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform::capture {

QString xvidBitrateKey() { return QStringLiteral("Software/GNU/XviD/bitrate"); }

QString encoderQualityKey(const QByteArray &encoder)
{
    return QStringLiteral("Software/Quillmoor/Codecs/%1/quality").arg(QString::fromLatin1(encoder));
}

int xvidBitrateKbps()
{
    bool ok = false;
    const int v = Registry::value(xvidBitrateKey()).toInt(&ok);
    return ok && v > 0 && v <= 100000 ? v : 96;
}

int encoderQuality(const QByteArray &encoder)
{
    bool ok = false;
    const int v = Registry::value(encoderQualityKey(encoder)).toInt(&ok);
    return ok && v >= 1 && v <= 31 ? v : 4;
}

FileSync::FileSync(const QString &file)
    : fd_(::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC)),
      folder_(QFile::encodeName(QFileInfo(file).absolutePath()))
{
}

FileSync::~FileSync()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FileSync::sync()
{
    if (fd_ < 0)
        return false;
    int r;
    do
        r = ::fdatasync(fd_);
    while (r != 0 && errno == EINTR);
    if (r != 0)
        return false;
    if (!named_.exchange(true)) {
        if (const int d = ::open(folder_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
            ::fsync(d);
            ::close(d);
        }
    }
    return true;
}

AviWriter::~AviWriter()
{
    if (!closed_ && headerWritten_)
        close();
    release();
}

void AviWriter::release()
{
    lastPicture_.reset();
    venc_.reset();
    aenc_.reset();
    if (oc_) {
        if (oc_->pb)
            avio_closep(&oc_->pb);
        avformat_free_context(oc_);
        oc_ = nullptr;
    }
    sws_freeContext(sws_);
    sws_ = nullptr;
    swr_free(&swr_);
    if (fifo_) {
        av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
    }
}

bool AviWriter::fail(const QString &what, int err)
{
    error_ = err ? what + ": " + avErrorText(err) : what;
    return false;
}

bool AviWriter::open(const QString &file, const RecordSettings &s, QString *error)
{
    initFFmpeg();
    file_ = file;
    bool created = false;
    auto bad = [&](const QString &what, int err = 0) {
        fail(what, err);
        if (error)
            *error = error_;
        release();
        // A file whose header could not be written (a full disk) holds nothing: it goes.
        if (created)
            QFile::remove(file);
        return false;
    };
    if (s.size.width() < 16 || s.size.height() < 16)
        return bad(QStringLiteral("No picture size to record"));
    if (!(s.frameRate > 0.0 && s.frameRate <= 240.0))
        return bad(QStringLiteral("Unusable capture rate"));
    pkt_.reset(av_packet_alloc());
    const QByteArray path = QFile::encodeName(file);
    int r = avformat_alloc_output_context2(&oc_, nullptr, "avi", path.constData());
    if (r < 0 || !oc_)
        return bad(QStringLiteral("Cannot create %1").arg(file), r);

    // Video.
    const bool xvidEntry = s.videoEncoder == XVID_ENTRY;
    const bool byBitrate = xvidEntry || s.videoEncoder == "libxvid";
    const AVCodec *vcodec = avcodec_find_encoder_by_name(ffmpegVideoEncoder(s.videoEncoder).constData());
    if (!vcodec)
        return bad(QStringLiteral("The video encoder %1 is missing").arg(QString::fromLatin1(s.videoEncoder)));
    venc_.reset(avcodec_alloc_context3(vcodec));
    const AVRational rate = av_d2q(s.frameRate, 1001000);
    venc_->width = s.size.width() & ~1;
    venc_->height = s.size.height() & ~1;
    venc_->pix_fmt = AV_PIX_FMT_YUV420P;
    venc_->time_base = av_inv_q(rate);
    venc_->framerate = rate;
    venc_->thread_count = 1;
    venc_->max_b_frames = 0;
    venc_->gop_size = std::max(1, int(std::lround(s.frameRate * 5)));
    if (byBitrate) {
        // The Xvid entry is written by FFmpeg's MPEG-4 encoder with its defaults at the
        // Xvid bitrate. Measured against libxvid on the same pictures and bitrate it
        // takes a third (clean pictures) to nearly half (noisy ones) less time a
        // picture and far less memory, and its picture is as good or better; its files
        // keep the bitrate asked for (libxvid's fell a third short when a camera sends
        // fewer pictures than the capture rate), so they come out larger than libxvid's.
        // Figures: the network-camera benchmark in README.
        venc_->bit_rate = int64_t(s.bitrateKbps) * 1000;
    } else {
        venc_->flags |= AV_CODEC_FLAG_QSCALE;
        venc_->global_quality = FF_QP2LAMBDA * std::clamp(s.quality, 1, 31);
        if (s.videoEncoder == "mjpeg") {
            // Limited-range pictures as they come; players take them as they are.
            venc_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        }
    }
    xvid_ = s.videoEncoder == "libxvid";
    {
        XvidGate creating(XvidGate::Creating, xvid_);
        r = avcodec_open2(venc_.get(), vcodec, nullptr);
    }
    if (r < 0)
        return bad(QStringLiteral("Cannot start the video encoder"), r);
    vst_ = avformat_new_stream(oc_, nullptr);
    if (!vst_)
        return bad(QStringLiteral("Out of memory"));
    avcodec_parameters_from_context(vst_->codecpar, venc_.get());
    if (byBitrate)
        vst_->codecpar->codec_tag = MKTAG('X', 'V', 'I', 'D');
    vst_->time_base = venc_->time_base;
    vst_->avg_frame_rate = rate;
    vst_->r_frame_rate = rate;

    // Sound.
    if (!s.audioEncoder.isEmpty()) {
        const AVCodec *acodec = avcodec_find_encoder_by_name(s.audioEncoder.constData());
        if (!acodec)
            return bad(QStringLiteral("The audio encoder %1 is missing").arg(QString::fromLatin1(s.audioEncoder)));
        aenc_.reset(avcodec_alloc_context3(acodec));
        const bool gsm = s.audioEncoder.startsWith("libgsm");
        const int channels = gsm ? 1 : std::clamp(s.audioIn.channels, 1, 2);
        aenc_->sample_rate = gsm ? 8000 : s.audioIn.sampleRate;
        av_channel_layout_default(&aenc_->ch_layout, channels);
        aenc_->sample_fmt = AV_SAMPLE_FMT_S16;
        aenc_->time_base = AVRational{1, aenc_->sample_rate};
        if ((r = avcodec_open2(aenc_.get(), acodec, nullptr)) < 0)
            return bad(QStringLiteral("Cannot start the audio encoder"), r);
        audioFrameSize_ = aenc_->frame_size > 0 ? aenc_->frame_size : std::max(1, aenc_->sample_rate / 15);
        ast_ = avformat_new_stream(oc_, nullptr);
        if (!ast_)
            return bad(QStringLiteral("Out of memory"));
        avcodec_parameters_from_context(ast_->codecpar, aenc_.get());
        ast_->time_base = aenc_->time_base;

        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, s.audioIn.channels);
        r = swr_alloc_set_opts2(&swr_, &aenc_->ch_layout, AV_SAMPLE_FMT_S16, aenc_->sample_rate, &inLayout,
                                AV_SAMPLE_FMT_S16, s.audioIn.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (r < 0 || swr_init(swr_) < 0)
            return bad(QStringLiteral("Cannot convert the sound"), r);
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, channels, audioFrameSize_ * 4);
        if (!fifo_)
            return bad(QStringLiteral("Out of memory"));
        inChannels_ = std::max(1, s.audioIn.channels);
        silence_.assign(size_t(s.audioIn.sampleRate / 10 + 1) * size_t(inChannels_), 0);
    }

    // The recording is its user's alone whatever the umask: made here with that mode,
    // which avio_open keeps.
    created = qm::owner::createFile(file);
    if ((r = avio_open(&oc_->pb, path.constData(), AVIO_FLAG_WRITE)) < 0)
        return bad(QStringLiteral("Cannot create %1").arg(file), r);
    created = QFileInfo(file).isFile(); // not a device such as /dev/full
    if (created) {
        sync_ = std::make_shared<FileSync>(file);
        if (!sync_->valid())
            sync_.reset(); // no descriptor to spare: the file is written as before, unsynced
    }
    if ((r = avformat_write_header(oc_, nullptr)) < 0)
        return bad(QStringLiteral("Cannot write %1").arg(file), r);
    avio_flush(oc_->pb);
    if ((r = oc_->pb->error) < 0)
        return bad(QStringLiteral("Cannot write %1").arg(file), r);
    headerWritten_ = true;
    lastFlush_ = std::chrono::steady_clock::now();
    updateSize();
    return true;
}

bool AviWriter::flushToFile()
{
    if (!headerWritten_ || closed_ || !oc_ || !oc_->pb)
        return false;
    avio_flush(oc_->pb);
    lastFlush_ = std::chrono::steady_clock::now();
    updateSize();
    if (oc_->pb->error < 0)
        return fail(QStringLiteral("Cannot write %1").arg(file_), oc_->pb->error);
    return true;
}

void AviWriter::updateSize()
{
    if (oc_ && oc_->pb) {
        size_ = avio_tell(oc_->pb);
        sizeTicks_ = videoPts_;
    }
}

bool AviWriter::drain(AVCodecContext *enc, AVStream *st)
{
    while (true) {
        int r;
        {
            XvidGate encoding(XvidGate::Encoding, xvid_ && enc == venc_.get());
            r = avcodec_receive_packet(enc, pkt_.get());
        }
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return true;
        if (r < 0)
            return fail(QStringLiteral("Encoding failed"), r);
        av_packet_rescale_ts(pkt_.get(), enc->time_base, st->time_base);
        pkt_->stream_index = st->index;
        r = av_interleaved_write_frame(oc_, pkt_.get());
        if (r >= 0) {
            // The packets go to the file at least once a second (a write for every
            // packet cost more than the encoding of a small picture): a write error (a
            // full disk) shows within that second, and the size reported is what is on
            // disk.
            const auto now = std::chrono::steady_clock::now();
            if (now - lastFlush_ >= FlushPeriod) {
                avio_flush(oc_->pb);
                lastFlush_ = now;
                updateSize();
            }
            r = oc_->pb->error;
        }
        if (r < 0)
            return fail(QStringLiteral("Cannot write %1").arg(file_), r);
    }
}

bool AviWriter::writeVideo(const AVFrame *picture)
{
    if (!headerWritten_ || closed_ || !picture)
        return false;
    FramePtr frame;
    if (picture->width == venc_->width && picture->height == venc_->height && picture->format == AV_PIX_FMT_YUV420P) {
        frame.reset(av_frame_clone(picture));
    } else {
        frame = allocYuvFrame(venc_->width, venc_->height);
        if (frame) {
            sws_ = sws_getCachedContext(sws_, picture->width, picture->height, AVPixelFormat(picture->format),
                                        venc_->width, venc_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
            if (!sws_)
                return fail(QStringLiteral("Cannot scale the picture"));
            sws_scale(sws_, picture->data, picture->linesize, 0, picture->height, frame->data, frame->linesize);
        }
    }
    if (!frame)
        return fail(QStringLiteral("Out of memory"));
    if (!encodeVideo(frame.get(), videoPts_))
        return false;
    lastCoded_ = videoPts_++;
    lastPicture_ = std::move(frame);
    return true;
}

void AviWriter::repeatVideo(int64_t ticks)
{
    // The muxer fills the gap with empty chunks when the next picture comes, and only
    // once the stream has its first one.
    if (lastPicture_ && ticks > 0)
        videoPts_ += ticks;
}

bool AviWriter::encodeVideo(AVFrame *frame, int64_t pts)
{
    frame->pts = pts;
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    int r;
    {
        XvidGate encoding(XvidGate::Encoding, xvid_);
        r = avcodec_send_frame(venc_.get(), frame);
    }
    if (r < 0)
        return fail(QStringLiteral("Encoding failed"), r);
    return drain(venc_.get(), vst_);
}

bool AviWriter::encodeAudioFrames(bool flush)
{
    while (av_audio_fifo_size(fifo_) >= audioFrameSize_ || (flush && av_audio_fifo_size(fifo_) > 0)) {
        FramePtr frame(av_frame_alloc());
        if (!frame)
            return fail(QStringLiteral("Out of memory"));
        frame->nb_samples = audioFrameSize_;
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = aenc_->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &aenc_->ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            return fail(QStringLiteral("Out of memory"));
        const int have = av_audio_fifo_read(fifo_, reinterpret_cast<void **>(frame->data), audioFrameSize_);
        if (have < audioFrameSize_) {
            // The last block of a file is padded with silence.
            const int bytesPerFrame = 2 * aenc_->ch_layout.nb_channels;
            memset(frame->data[0] + have * bytesPerFrame, 0, size_t((audioFrameSize_ - have) * bytesPerFrame));
        }
        frame->pts = audioPts_;
        audioPts_ += audioFrameSize_;
        int r = avcodec_send_frame(aenc_.get(), frame.get());
        if (r < 0)
            return fail(QStringLiteral("Encoding failed"), r);
        if (!drain(aenc_.get(), ast_))
            return false;
    }
    return true;
}

bool AviWriter::writeAudio(const int16_t *samples, int frames)
{
    if (!aenc_ || !headerWritten_ || closed_)
        return false;
    if (frames <= 0)
        return true;
    const int maxOut = swr_get_out_samples(swr_, frames);
    if (maxOut < 0)
        return fail(QStringLiteral("Cannot convert the sound"));
    std::vector<int16_t> out(size_t(maxOut + 1) * size_t(aenc_->ch_layout.nb_channels));
    uint8_t *outPlanes[1] = {reinterpret_cast<uint8_t *>(out.data())};
    const uint8_t *inPlanes[1] = {reinterpret_cast<const uint8_t *>(samples)};
    const int n = swr_convert(swr_, outPlanes, maxOut + 1, inPlanes, frames);
    if (n < 0)
        return fail(QStringLiteral("Cannot convert the sound"), n);
    void *data[1] = {out.data()};
    if (n > 0 && av_audio_fifo_write(fifo_, data, n) < n)
        return fail(QStringLiteral("Out of memory"));
    return encodeAudioFrames(false);
}

bool AviWriter::writeSilence(int frames)
{
    if (!aenc_ || silence_.empty())
        return false;
    const int chunk = int(silence_.size()) / inChannels_;
    while (frames > 0) {
        const int n = std::min(frames, chunk);
        if (!writeAudio(silence_.data(), n))
            return false;
        frames -= n;
    }
    return true;
}

bool AviWriter::close(QString *error)
{
    if (closed_)
        return error_.isEmpty();
    closed_ = true;
    bool ok = headerWritten_;
    if (ok && aenc_) {
        // What the resampler still holds, then the last partial block.
        std::vector<int16_t> out(size_t(audioFrameSize_ * 2 + 64) * size_t(aenc_->ch_layout.nb_channels));
        uint8_t *outPlanes[1] = {reinterpret_cast<uint8_t *>(out.data())};
        const int n = swr_convert(swr_, outPlanes, audioFrameSize_ * 2 + 64, nullptr, 0);
        void *data[1] = {out.data()};
        if (n > 0)
            av_audio_fifo_write(fifo_, data, n);
        ok = encodeAudioFrames(true);
        if (ok && avcodec_send_frame(aenc_.get(), nullptr) >= 0)
            ok = drain(aenc_.get(), ast_);
    }
    if (ok && lastPicture_ && lastCoded_ < videoPts_ - 1) {
        // The muxer writes no empty chunks after the last packet: the final tick gets
        // the last picture again.
        ok = encodeVideo(lastPicture_.get(), videoPts_ - 1);
        if (ok)
            lastCoded_ = videoPts_ - 1;
    }
    lastPicture_.reset();
    if (ok) {
        int r;
        {
            XvidGate flushing(XvidGate::Encoding, xvid_);
            r = avcodec_send_frame(venc_.get(), nullptr);
        }
        if (r >= 0)
            ok = drain(venc_.get(), vst_);
    }
    if (headerWritten_) {
        const int r = av_write_trailer(oc_);
        if (ok && r < 0)
            ok = fail(QStringLiteral("Cannot complete %1").arg(file_), r);
        if (oc_->pb) {
            avio_flush(oc_->pb);
            if (ok && oc_->pb->error < 0)
                ok = fail(QStringLiteral("Cannot complete %1").arg(file_), oc_->pb->error);
        }
        updateSize();
        // The completed file is on the disk before its closing is reported (and logged).
        if (ok && sync_ && !sync_->sync())
            ok = fail(QStringLiteral("Cannot complete %1").arg(file_), AVERROR(errno));
    }
    release();
    const bool isFile = headerWritten_ && QFileInfo(file_).isFile();
    if (!ok && isFile) {
        // A write failed (a full disk): the file is cut back to its last whole chunk and
        // its header's sizes and counts are filled in, so it has a length and plays; the
        // index follows when there is room for it.
        completeCutAvi(file_);
        size_ = QFileInfo(file_).size();
    }
    // A file that holds no picture (none came, or none reached the disk) is no recording:
    // it is not left behind.
    if (isFile && (lastCoded_ < 0 || (!ok && !aviHoldsPicture(file_)))) {
        if (QFile::remove(file_)) {
            removedEmpty_ = true;
            size_ = 0;
        }
    } else if (!ok && isFile && sync_) {
        sync_->sync(); // what was kept of it is on the disk too
    }
    if (!ok && error)
        *error = error_;
    return ok;
}

} // namespace platform::capture
