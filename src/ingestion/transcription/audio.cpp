/*
 * Produces the WAV file that the speech recogniser reads. prepare_whisper_audio drives the work:
 * it asks for samples decoded in process, turns to ffmpeg when that fails or yields none, and
 * otherwise writes the samples to a fresh temporary file. The writer takes its input as 16 kHz
 * mono without checking, so mixing and resampling have to come first. The functions for those two
 * are pure and work on plain spans of float samples.
 */
#include "ingestion/transcription/audio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/uuid.hpp"

namespace transcription {

namespace {

constexpr std::string_view kDecoderName = "libavcodec";

// Emits the lowest byte first whatever the byte order of the machine: 16000 is 0x3E80, so four
// bytes come out as 80 3E 00 00.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The 44-byte RIFF header of 16 kHz mono 16-bit PCM with `data_bytes` of
// samples after it.
std::string wav_header(std::uint32_t data_bytes) {
  std::string h;
  h += "RIFF";
  // The RIFF size leaves out the tag and this field itself, 8 of the 44 header bytes, hence 36.
  // Two samples are 4 data bytes and give 40. The sum must fit 32 bits, which write_whisper_wav
  // checks before it passes a real size.
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);  // fmt chunk size
  put_le(h, 1, 2);   // PCM integer
  put_le(h, 1, 2);   // channels
  put_le(h, kWhisperSampleRate, 4);
  put_le(h, kWhisperSampleRate * 2, 4);  // bytes per second
  put_le(h, 2, 2);                       // block align
  put_le(h, 16, 2);                      // bits per sample
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

std::int16_t to_pcm16(float sample) {
  // NaN has to go first: clamp would let it through, and converting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  // Full scale is 32767 on both sides, so -1.0 becomes -32767, and 0.5 becomes 16383.5 and is cut
  // to 16383.
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

void remove_temp_file(const std::filesystem::path& path) {
  // The error_code overload doesn't throw for a file that can't be removed, so failure paths can
  // call this and still return their own message.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Only picks a name; nothing is created here. The random part keeps simultaneous runs apart, and
// write_whisper_wav refuses a path that already exists.
std::filesystem::path temp_wav_path() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / fmt::format("vellumark-whisper-{}.wav", common::uuid_v4());
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t length = samples.size();
  if (length == 0) return {};
  // A rate of 0 states nothing to convert from; the samples stay as they are.
  if (sample_rate == 0) return std::vector<float>(samples.begin(), samples.end());
  // Input samples per output sample. At 48,000 the ratio is 3, so 9 samples give 3, taken at
  // positions 0, 3 and 6. At 8,000 it is 0.5, and 4 samples give 8.
  const double ratio = static_cast<double>(sample_rate) / static_cast<double>(kWhisperSampleRate);
  const double wanted = std::floor(static_cast<double>(length) / ratio);
  // Converting a double too large for size_t is undefined, so the count is capped before the cast.
  std::size_t count = wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                          ? std::numeric_limits<std::size_t>::max()
                          : static_cast<std::size_t>(wanted);
  // Very short input still gives one sample: 2 samples at 48,000 would otherwise round down to
  // none.
  count = std::max<std::size_t>(count, 1);
  std::vector<float> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const double floor_position = std::floor(position);
    const auto k = static_cast<std::size_t>(floor_position);
    const float a = k < length ? samples[k] : 0.0f;
    // Past the last input sample there is no neighbour to blend with, so the last value is
    // repeated. With 4 samples at 8,000, the final position 3.5 gives sample 3 unchanged.
    const float b = k + 1 < length ? samples[k + 1] : a;
    const auto t = static_cast<float>(position - floor_position);
    out.push_back((b - a) * t + a);
  }
  return out;
}

std::vector<float> stereo_to_mono(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() / 2 + 1);
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap round on empty input.
  for (; i + 1 < samples.size(); i += 2) out.push_back((samples[i] + samples[i + 1]) * 0.5f);
  if (i < samples.size()) out.push_back(samples[i]);
  return out;
}

std::vector<float> mix_to_mono(std::span<const float> samples, std::size_t channels) {
  // Also catches 0 channels, with which the loop below would never advance.
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  if (channels == 2) return stereo_to_mono(samples);
  std::vector<float> out;
  out.reserve(samples.size() / channels + 1);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t end = std::min(samples.size(), start + channels);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

common::Result<void, std::string> write_whisper_wav(const std::filesystem::path& path, std::span<const float> samples) {
  // A new file only, readable by this user alone: the temporary folder is shared.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Nothing is removed here: when O_EXCL refuses the path, the file there is not ours.
  if (fd < 0) return common::Err(fmt::format("Cannot create temp wav: {}", std::strerror(errno)));
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    // Saved at once, because close and the removal can overwrite errno.
    const int error = errno;
    ::close(fd);
    remove_temp_file(path);
    return common::Err(fmt::format("Cannot create temp wav: {}", std::strerror(error)));
  }
  // For use only while the stream is open. Callers format the message before the call, so it reads
  // errno before fclose can change it.
  auto fail = [&](std::string message) -> common::Result<void, std::string> {
    std::fclose(out);
    remove_temp_file(path);
    return common::Err(std::move(message));
  };
  // The buffer has to be set before any other operation on the stream.
  std::setvbuf(out, nullptr, _IOFBF, 1 << 16);

  const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 2;
  // The 36 leaves room for the size field in the header. The limit is 4,294,967,259 bytes, about
  // 37 hours at 32,000 bytes per second.
  const bool fits = data_bytes <= std::numeric_limits<std::uint32_t>::max() - 36;
  if (!fits) return fail("WAV finalize failed: the audio is too long for one WAV file");
  // Reserves the 44 bytes with a data size of 0; the real sizes go in only once every sample is
  // written, so a file cut short does not claim samples it lacks.
  const std::string placeholder = wav_header(0);
  if (std::fwrite(placeholder.data(), 1, placeholder.size(), out) != placeholder.size())
    return fail(fmt::format("WAV write failed: {}", std::strerror(errno)));
  std::string block;
  block.reserve(1 << 16);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned so that the shift gives the plain high byte: -2 becomes 0xFFFE and is stored as FE
    // FF.
    const auto value = static_cast<std::uint16_t>(to_pcm16(samples[i]));
    block.push_back(static_cast<char>(value & 0xFF));
    block.push_back(static_cast<char>(value >> 8));
    // Writes out after 32,768 samples (65,536 bytes) and again at the last sample, so no remainder
    // is left behind. Empty input never enters the loop and gives a header alone.
    if (block.size() >= (1 << 16) || i + 1 == samples.size()) {
      if (std::fwrite(block.data(), 1, block.size(), out) != block.size())
        return fail(fmt::format("WAV write failed: {}", std::strerror(errno)));
      block.clear();
    }
  }
  const std::string header = wav_header(static_cast<std::uint32_t>(data_bytes));
  // The header has the same length as the placeholder, so it replaces it without touching the
  // samples. Flushing here brings out late write errors while fail() can still be used.
  if (std::fseek(out, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
      std::fflush(out) != 0)
    return fail(fmt::format("WAV finalize failed: {}", std::strerror(errno)));
  // fclose ends the stream even when it reports an error, so fail() would close it twice; this
  // path cleans up by itself.
  if (std::fclose(out) != 0) {
    const int error = errno;
    remove_temp_file(path);
    return common::Err(fmt::format("WAV finalize failed: {}", std::strerror(error)));
  }
  return {};
}

common::Result<std::filesystem::path, std::string> prepare_whisper_audio(const std::string& media_path,
                                                                         const std::filesystem::path& bin_dir,
                                                                         const ProgressReporter& progress) {
  report_progress(progress, "Decoding audio from media file...");
  auto decoded = decode_audio_in_process(media_path);
  if (!decoded) {
    report_progress(
        progress, fmt::format("{} decode failed ({}) \u2014 trying ffmpeg fallback...", kDecoderName, decoded.error()));
    return convert_with_ffmpeg(media_path, bin_dir, progress);
  }
  // A decode that succeeds with no samples counts as a miss too, so an empty WAV is not handed on.
  if (decoded->empty()) {
    report_progress(progress,
                    fmt::format("{} produced no audio samples \u2014 trying ffmpeg fallback...", kDecoderName));
    return convert_with_ffmpeg(media_path, bin_dir, progress);
  }
  const double seconds = static_cast<double>(decoded->size()) / static_cast<double>(kWhisperSampleRate);
  // The estimate runs from one to two and a half times the length: 480,000 samples are 30 s and
  // announce 30–75 s.
  report_progress(progress,
                  fmt::format("Decoded {:.1f}s of audio \u2014 running whisper-cli (may take {:.0f}\u2013{:.0f}s)...",
                              seconds, seconds, seconds * 2.5));
  std::filesystem::path wav = temp_wav_path();
  // When writing fails, the writer has already removed the file it created, so there is nothing to
  // clean up here.
  TRY(write_whisper_wav(wav, *decoded));
  return wav;
}

}  // namespace transcription
