// The in-process decode: libavformat opens and probes the container,
// libavcodec decodes one audio track to float samples, which are mixed down
// and resampled here.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "ingestion/transcription/audio.hpp"

namespace transcription {

namespace {

std::string av_error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

struct FormatContext {
  AVFormatContext* ctx = nullptr;
  ~FormatContext() {
    if (ctx) avformat_close_input(&ctx);
  }
};

struct CodecContext {
  AVCodecContext* ctx = nullptr;
  ~CodecContext() { avcodec_free_context(&ctx); }
};

struct Packet {
  AVPacket* pkt = av_packet_alloc();
  ~Packet() { av_packet_free(&pkt); }
};

struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

bool preferred_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_FLAC:
      return true;
    default:
      return false;
  }
}

// The track to decode among the audio streams: the first with a codec the
// recogniser's usual inputs use, else the first with any stated codec, else
// (for the plain audio extensions) the first one, else the first that states
// its sample rate and channels.
int choose_track(const AVFormatContext* format, std::string_view extension) {
  std::vector<int> audio;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio.push_back(static_cast<int>(i));
  }
  auto params = [&](int index) { return format->streams[index]->codecpar; };
  for (int index : audio)
    if (preferred_codec(params(index)->codec_id)) return index;
  for (int index : audio)
    if (params(index)->codec_id != AV_CODEC_ID_NONE) return index;
  static constexpr std::array<std::string_view, 7> kAudioExtensions = {"flac", "opus", "mp3", "wav",
                                                                       "ogg",  "m4a",  "aac"};
  if (!audio.empty() &&
      std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) != kAudioExtensions.end())
    return audio.front();
  for (int index : audio)
    if (params(index)->sample_rate > 0 && params(index)->ch_layout.nb_channels > 0) return index;
  return -1;
}

float sample_at(const AVFrame* frame, AVSampleFormat format, int channel, int index, int channels) {
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int plane = planar ? channel : 0;
  const std::size_t slot =
      planar ? static_cast<std::size_t>(index)
             : static_cast<std::size_t>(index) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel);
  const std::uint8_t* data = frame->extended_data[plane];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return (static_cast<float>(data[slot]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      std::int16_t v;
      std::memcpy(&v, data + slot * 2, 2);
      return static_cast<float>(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      std::int32_t v;
      std::memcpy(&v, data + slot * 4, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      std::int64_t v;
      std::memcpy(&v, data + slot * 8, 8);
      return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, data + slot * 4, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, data + slot * 8, 8);
      return static_cast<float>(v);
    }
    default:
      return 0.0f;
  }
}

// Appends the frame's audio as interleaved 32-bit floats.
void append_interleaved(const AVFrame* frame, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const int channels = std::max(frame->ch_layout.nb_channels, 1);
  out.reserve(out.size() + static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels));
  for (int index = 0; index < frame->nb_samples; ++index)
    for (int channel = 0; channel < channels; ++channel)
      out.push_back(sample_at(frame, format, channel, index, channels));
}

// Takes every frame the decoder has ready; the decoder's stated rate
// replaces the current one after each.
void drain_frames(AVCodecContext* codec, AVFrame* frame, std::vector<float>& samples, std::uint32_t& rate) {
  while (avcodec_receive_frame(codec, frame) == 0) {
    append_interleaved(frame, samples);
    av_frame_unref(frame);
    if (codec->sample_rate > 0) rate = static_cast<std::uint32_t>(codec->sample_rate);
  }
}

}  // namespace

common::Result<std::vector<float>, std::string> decode_audio_in_process(const std::string& media_path,
                                                                        std::chrono::seconds budget) {
  static std::once_flag quiet_once;
  // Probing files that are not media makes the libraries chatty; what
  // matters reaches the caller as the failure reason.
  std::call_once(quiet_once, [] { av_log_set_level(AV_LOG_ERROR); });
  {
    std::ifstream probe(media_path, std::ios::binary);
    if (!probe) return common::Err(fmt::format("Cannot open media file: {}", std::strerror(errno)));
  }
  // Only the local file itself: a name that looks like a URL must never
  // make the demuxer reach out, nor may a playlist inside the file.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(media_path, ec);
  const std::string url = "file:" + (ec ? media_path : absolute.string());
  FormatContext format;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&format.ctx, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return common::Err(fmt::format("Unsupported or corrupt media file: {}", av_error_text(rc)));
  rc = avformat_find_stream_info(format.ctx, nullptr);
  if (rc < 0) return common::Err(fmt::format("Unsupported or corrupt media file: {}", av_error_text(rc)));

  std::string extension = std::filesystem::path(media_path).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  const int track = choose_track(format.ctx, extension);
  if (track < 0) return common::Err(std::string("No audio track found in media file"));
  const AVCodecParameters* params = format.ctx->streams[track]->codecpar;
  std::uint32_t rate = params->sample_rate > 0 ? static_cast<std::uint32_t>(params->sample_rate) : kWhisperSampleRate;
  const std::size_t channels = static_cast<std::size_t>(std::max(params->ch_layout.nb_channels, 1));

  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (!decoder) return common::Err(fmt::format("Unsupported audio codec: {}", avcodec_get_name(params->codec_id)));
  CodecContext codec;
  codec.ctx = avcodec_alloc_context3(decoder);
  if (!codec.ctx) return common::Err(std::string("Unsupported audio codec: out of memory"));
  rc = avcodec_parameters_to_context(codec.ctx, params);
  if (rc >= 0) rc = avcodec_open2(codec.ctx, decoder, nullptr);
  if (rc < 0) return common::Err(fmt::format("Unsupported audio codec: {}", av_error_text(rc)));

  const auto started = std::chrono::steady_clock::now();
  Packet packet;
  Frame frame;
  std::vector<float> samples;
  while (true) {
    if (std::chrono::steady_clock::now() - started > budget)
      return common::Err(fmt::format("libavcodec decode exceeded the {}-second budget", budget.count()));
    rc = av_read_frame(format.ctx, packet.pkt);
    if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
    if (rc < 0) return common::Err(fmt::format("Audio decode error: {}", av_error_text(rc)));
    if (packet.pkt->stream_index == track && avcodec_send_packet(codec.ctx, packet.pkt) == 0)
      drain_frames(codec.ctx, frame.frame, samples, rate);  // a packet that fails to decode is skipped
    av_packet_unref(packet.pkt);
  }
  // Codecs with delay still hold the last frames.
  if (avcodec_send_packet(codec.ctx, nullptr) == 0) drain_frames(codec.ctx, frame.frame, samples, rate);

  std::vector<float> mono = mix_to_mono(samples, channels);
  if (rate != kWhisperSampleRate) mono = resample_linear(mono, rate);
  return mono;
}

}  // namespace transcription
