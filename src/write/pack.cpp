#include "write/pack.h"

#include <array>
#include <cstdint>
#include <string>

#include "format/coding.h"
#include "format/container.h"
#include "format/manifest.h"
#include "platform/file.h"
#include "write/collect.h"
#include "write/plan.h"

namespace plom {
namespace {

std::string too_long_for_length_field(const std::string& what, uint64_t length) {
  return what + " of " + std::to_string(length) + " bytes does not fit its 4-byte length field";
}

// Writes a 4-byte length and the bytes it counts.
platform::OsStatus write_framed(platform::BufferedWriter& out, std::span<const uint8_t> bytes) {
  uint8_t length[LENGTH_FIELD_SIZE];
  store_u32_le(length, uint32_t(bytes.size()));
  auto written = out.write(length);
  if (!written) return written;
  return out.write(bytes);
}

platform::OsStatus write_archive(platform::BufferedWriter& out, const PackPlan& plan,
                                 std::span<const uint8_t> envelope, uint64_t manifest_offset,
                                 uint64_t backup_manifest_offset) {
  // The header's place; the real header follows once everything else is out.
  static constexpr std::array<uint8_t, HEADER_SIZE> HEADER_PLACEHOLDER{};
  if (auto written = out.write(HEADER_PLACEHOLDER); !written) return written;
  for (size_t i = 0; i < plan.payloads.size(); ++i) {
    PLOM_INVARIANT(out.position() == plan.blocks[i].offset, "block written away from its offset");
    if (auto written = write_framed(out, plan.payloads[i].span()); !written) return written;
  }
  PLOM_INVARIANT(out.position() == manifest_offset, "manifest written away from its offset");
  for (int copy = 0; copy < 2; ++copy) {  // the manifest, then its backup
    if (auto written = write_framed(out, envelope); !written) return written;
  }
  if (auto written = write_footer(out, manifest_offset, backup_manifest_offset); !written) return written;
  if (auto written = out.flush(); !written) return written;
  if (auto written = out.seek(0); !written) return written;
  if (auto written = write_header(out, manifest_offset, backup_manifest_offset); !written) return written;
  return out.flush();
}

}  // namespace

Status pack(const std::string& input_dir, const std::string& output, const RunOptions& options) {
  (void)options;
  auto inputs = collect_input_files(input_dir);
  if (!inputs) return fail(std::move(inputs).error());
  auto plan = build_pack_plan(*inputs);
  if (!plan) return fail(std::move(plan).error());

  // Block offsets follow from the payload sizes alone, so the manifest is
  // encoded before the output is created: everything that can fail without
  // touching the disk has then failed while an existing output is still
  // intact.
  uint64_t position = HEADER_SIZE;
  for (size_t i = 0; i < plan->blocks.size(); ++i) {
    uint64_t payload_size = plan->payloads[i].size();
    if (payload_size > LENGTH_FIELD_MAX) {
      return fail(ArchiveError(
          too_long_for_length_field("Block " + std::to_string(plan->blocks[i].id) + " payload", payload_size)));
    }
    plan->blocks[i].offset = position;
    position += LENGTH_FIELD_SIZE + payload_size;
  }
  uint64_t manifest_offset = position;
  auto envelope = encode_manifest(plan->files, plan->chunks, plan->blocks);
  if (!envelope) return fail(std::move(envelope).error());
  if (envelope->size() > LENGTH_FIELD_MAX) {
    return fail(ArchiveError(too_long_for_length_field("Manifest envelope", envelope->size())));
  }
  uint64_t backup_manifest_offset = manifest_offset + LENGTH_FIELD_SIZE + envelope->size();

  auto file = platform::File::create(output);
  if (!file) return fail(ArchiveError::with_os_cause("creating " + output, file.error()));
  platform::BufferedWriter writer(std::move(*file), WRITE_BUFFER_SIZE);
  std::span<const uint8_t> envelope_bytes(reinterpret_cast<const uint8_t*>(envelope->data()),
                                          envelope->size());
  auto written = write_archive(writer, *plan, envelope_bytes, manifest_offset, backup_manifest_offset);
  if (!written) return fail(ArchiveError::from_os(written.error()));
  return {};
}

}  // namespace plom
