/*
 * Decodes, encodes and measures the records of offline domain-join data. A provision record holds
 * an array of blobs; each is either a Windows 7 style record or a package, whose part collection
 * leads on to join and policy parts. Each record works in two phases, fixed fields and then
 * pointed-to data, and the first phase stores the referents and sizes that the second relies on,
 * so both must run on the same object in that order. Nested serialisations are decoded inside a
 * window of their declared size. Size has to match what Pack writes, because lengths go out before
 * the data they describe. Two helpers at the end turn domain controller flags and registry types
 * into text.
 */
#include "directory/odj_types.h"

#include <cstring>

#include "base/logging.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "resources/djoin_messages.h"

namespace kavo {

namespace {

// The phases are bits and may both be set, so the methods below test them in two separate ifs,
// scalars first, and never with an else.
bool HasScalars(NdrPhases phases) { return (phases & kNdrPhaseScalars) != 0; }
bool HasDeferred(NdrPhases phases) { return (phases & kNdrPhaseDeferred) != 0; }

// Strings are always present: an empty one gets referent 0 but its body
// is written all the same.
void WriteStringReferent(NdrPackContext& context, std::u16string_view text) {
  // Text that starts with a NUL counts as empty here, just as WriteString stops at the first NUL.
  // The Unpack methods ignore these referents and read the body regardless.
  context.WriteReferent(NdrTextLength(text) > 0);
}

// A variable-size block has its size on the wire twice: in the record's fixed part and again as
// the count in front of the data. A record that says 100 before a count of 104 is refused rather
// than one of the two being believed.
void CheckBlobSize(uint32_t declared, uint32_t count) {
  if (declared != count) throw Exception(FormatStr(kRsOdjBlobSizeDiffers, declared, count));
}

// Reads the count of a conformant array of T and allocates it, once the
// count is known to cover `count_field` and to fit in the input.
template <typename T>
T* ReadArray(NdrUnpackContext& context, uint32_t count_field, uint32_t& conformance) {
  // The count goes back to the caller because it, and not the record's own field, says how many
  // elements are on the wire. With a field of 2 and a count of 3, three elements must be read to
  // leave the position right.
  conformance = context.ReadUInt32();
  context.CheckConformance(conformance, count_field);
  // Must stay ahead of the allocation: the count is raw input, and this check ties the size of the
  // block to the bytes that remain.
  context.CheckCount(conformance, T::kFixedSize);
  // The elements start zero-filled, so a pointer whose referent turns out to be 0 stays null. A
  // count of 0 gives a null array even though the referent was not 0.
  return context.Memory().AllocZero<T>(conformance);
}

// Fixed parts of every element, then their deferred parts.
template <typename T>
void UnpackElements(NdrUnpackContext& context, T* items, uint32_t count) {
  // The two loops cannot be merged. For two elements the wire holds fixed 0, fixed 1, deferred 0,
  // deferred 1; the second loop uses the referents and sizes that the first one stored in each
  // element.
  for (uint32_t i = 0; i < count; ++i) items[i].Unpack(context, kNdrPhaseScalars);
  for (uint32_t i = 0; i < count; ++i) items[i].Unpack(context, kNdrPhaseDeferred);
}

template <typename T>
void PackElements(NdrPackContext& context, const T* items, uint32_t count) {
  // Written as the conformance count, so it equals the record's count field when the caller passes
  // that field, as ReadArray requires. Referents are numbered in writing order, so the two loops
  // also give the fixed parts of all elements their numbers before any deferred data takes one.
  context.WriteUInt32(count);
  for (uint32_t i = 0; i < count; ++i) items[i].Pack(context, kNdrPhaseScalars);
  for (uint32_t i = 0; i < count; ++i) items[i].Pack(context, kNdrPhaseDeferred);
}

template <typename T>
uint64_t ElementsSize(const T* items, uint32_t count) {
  // Starts with the 4 bytes of the conformance count, so an empty array still measures 4. Summing
  // both phases per element is fine here, since the order of writing does not change the total.
  uint64_t size = 4;
  for (uint32_t i = 0; i < count; ++i) size += items[i].Size(kNdrPhaseAll);
  return size;
}

// The count of a nested serialisation (which must equal the `declared`
// size of its record), then the serialisation itself: `decode` reads it
// inside a window of that size, and the reader continues after it,
// whatever the decode consumed (padding, or a part it does not know).
template <typename Decode>
void UnpackNested(NdrUnpackContext& context, uint32_t declared, Decode decode) {
  // This count is the conformance count of a byte array that wraps the serialisation. It covers
  // header, body and padding, but not its own 4 bytes.
  const uint32_t size = context.ReadUInt32();
  CheckBlobSize(declared, size);
  const uint64_t start = context.Offset();
  {
    // A size beyond the enclosing window is refused here, before anything inside is decoded. The
    // braces end the window before the position is moved, so the reader carries on under the outer
    // limit.
    NdrUnpackContext::Window window(context, size);
    decode();
  }
  // With a size of 72, a 16-byte header and a 52-byte body the decode stops at 68, and this skips
  // the 4 bytes of padding. It also skips everything when `decode` did nothing.
  context.Seek(start + size);
}

// An ODJ_WIN7BLOB serialisation (the record itself, no pointer).
OdjWin7Blob* UnpackWin7Blob(NdrUnpackContext& context) {
  // Checks for the header and the fixed part together, within the nested window, so a tiny blob is
  // turned away before a large record is allocated for it.
  context.CheckCount(1, kNdrTypeHeaderSize + OdjWin7Blob::kFixedSize);
  // The memory context owns the record. Freeing the context runs the record's destructor, which
  // passes the machine password to WipeSecret.
  OdjWin7Blob* blob = context.Memory().AllocZero<OdjWin7Blob>();
  NdrCustomType<OdjWin7Blob>::Unpack(context, *blob, kNdrPhaseAll);
  return blob;
}

uint64_t Win7BlobSize(const OdjWin7Blob* blob) {
  // The record is serialised directly, without the 4-byte referent that the NdrPointer forms put
  // at the start of their body.
  return blob ? NdrCustomType<OdjWin7Blob>::Size(*blob, kNdrPhaseAll) : 0;
}

}  // namespace

// ---- OdjUnicodeString -----------------------------------------------------------

void OdjUnicodeString::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    length = context.ReadUInt16();
    maximum_length = context.ReadUInt16();
    // The referent is dropped because the body follows even when it is 0. The two lengths are kept
    // as read and are not compared with the text.
    context.ReadReferent();
  }
  if (HasDeferred(phases)) context.ReadString(buffer);
}

void OdjUnicodeString::Pack(NdrPackContext& context, NdrPhases phases) const {
  // Both lengths on the wire come from the text up to its first NUL, and the `length` and
  // `maximum_length` members are not consulted. "AB" gives 4 and 6 bytes.
  const auto text_length = static_cast<uint32_t>(NdrTextLength(buffer));
  if (HasScalars(phases)) {
    context.WriteUInt16(static_cast<uint16_t>(2 * text_length));
    context.WriteUInt16(static_cast<uint16_t>(2 * text_length + 2));
    context.WriteReferent(text_length > 0);
  }
  if (HasDeferred(phases)) {
    // Not WriteString, because the counts differ: the terminating NUL is in MaximumCount but not
    // in ActualCount. "AB" is written as 3, 0, 2 and two units (16 bytes), "ABC" as 4, 0, 3, three
    // units and a zero (20 bytes), and empty text as 1, 0, 0 alone (12 bytes).
    context.WriteUInt32(text_length + 1);
    context.WriteUInt32(0);
    context.WriteUInt32(text_length);
    for (uint32_t i = 0; i < text_length; ++i) context.WriteUInt16(buffer[i]);
    if (text_length % 2) context.WriteUInt16(0);  // the terminating NUL stands in for the pad
  }
}

uint64_t OdjUnicodeString::Size(NdrPhases phases) const {
  // Mirrors the body written by Pack: three counts (12 bytes) and the units rounded up to an even
  // number, with no room for a NUL of its own.
  const uint64_t text_length = NdrTextLength(buffer);
  return (HasScalars(phases) ? kFixedSize : 0) +
         (HasDeferred(phases) ? 12 + 2 * (text_length + text_length % 2) : 0);
}

// ---- OpBlob -----------------------------------------------------------------------

void OpBlob::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    cb_blob = context.ReadUInt32();
    referent = context.ReadReferent();
  }
  // Unlike the strings, a blob with referent 0 has nothing on the wire, not even a count. Reading
  // one here would take the next field's bytes.
  if (HasDeferred(phases) && referent != 0) {
    const uint32_t count = context.ReadUInt32();
    CheckBlobSize(cb_blob, count);
    p_blob = context.ReadBytes(count);
  }
}

void OpBlob::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    // Taken from the member as it stands. Whoever fills the record must keep `cb_blob` equal to
    // the bytes behind `p_blob`, since that many are copied out.
    context.WriteUInt32(cb_blob);
    context.WriteReferent(p_blob != nullptr);
  }
  if (HasDeferred(phases) && p_blob != nullptr) {
    context.WriteUInt32(cb_blob);
    // No padding follows, so a blob of 5 bytes takes 4 + 5 = 9 and the next field starts at an odd
    // distance from the count.
    context.WriteBytes(p_blob, cb_blob);
  }
}

uint64_t OpBlob::Size(NdrPhases phases) const {
  // The widening to 64 bits keeps 4 + 0xFFFFFFFF from wrapping to 3.
  return (HasScalars(phases) ? kFixedSize : 0) + (HasDeferred(phases) && p_blob ? 4 + uint64_t{cb_blob} : 0);
}

// ---- OpPolicyElement ----------------------------------------------------------------

void OpPolicyElement::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // These are the referents of the key path, the value name and, after the two numbers, the
    // value data. None is kept, because all three bodies are read unconditionally.
    context.ReadReferent();
    context.ReadReferent();
    ul_value_type = context.ReadUInt32();
    cb_value_data = context.ReadUInt32();
    context.ReadReferent();
  }
  if (HasDeferred(phases)) {
    context.ReadString(p_key_path);
    context.ReadString(p_value_name);
    const uint32_t count = context.ReadUInt32();
    // The same double size check as for blobs, with a message of its own. It precedes the copy, so
    // the block has the size that the record announces to its users.
    if (count != cb_value_data) throw Exception(FormatStr(kRsOdjGpoSizeDiffers, cb_value_data, count));
    p_value_data = context.ReadBytes(count);
  }
}

void OpPolicyElement::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    WriteStringReferent(context, p_key_path);
    WriteStringReferent(context, p_value_name);
    context.WriteUInt32(ul_value_type);
    context.WriteUInt32(cb_value_data);
    context.WriteReferent(p_value_data != nullptr);
  }
  if (HasDeferred(phases)) {
    context.WriteString(p_key_path);
    context.WriteString(p_value_name);
    context.WriteUInt32(cb_value_data);
    if (p_value_data) {
      context.WriteBytes(p_value_data, cb_value_data);
    } else {
      // The count has just been written, so the announced bytes must follow even without data.
      // With `cb_value_data` 4 and a null pointer, four zeros keep the reader in step and the size
      // correct.
      context.WriteZeros(cb_value_data);
    }
  }
}

uint64_t OpPolicyElement::Size(NdrPhases phases) const {
  // The value bytes count whether or not `p_value_data` is set, matching the zeros that Pack
  // writes in its place. NdrStringSize returns 64 bits, so the whole sum is done in 64.
  return (HasScalars(phases) ? kFixedSize : 0) +
         (HasDeferred(phases) ? NdrStringSize(p_key_path) + NdrStringSize(p_value_name) + 4 + cb_value_data : 0);
}

// ---- OpPolicyElementList --------------------------------------------------------------

void OpPolicyElementList::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    context.ReadReferent();
    ul_root_key_id = context.ReadUInt32();
    c_elements = context.ReadUInt32();
    // Only this referent decides whether something follows; the one for the source text is
    // dropped, as its body is always there.
    elements_referent = context.ReadReferent();
  }
  if (HasDeferred(phases)) {
    context.ReadString(p_source);
    if (elements_referent != 0) {
      uint32_t count = 0;
      p_elements = ReadArray<OpPolicyElement>(context, c_elements, count);
      // Goes by the wire's count, which may exceed `c_elements`. Pack writes just `c_elements` of
      // them, so surplus elements do not survive decoding and packing again.
      UnpackElements(context, p_elements, count);
    }
  }
}

void OpPolicyElementList::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    WriteStringReferent(context, p_source);
    context.WriteUInt32(ul_root_key_id);
    context.WriteUInt32(c_elements);
    context.WriteReferent(p_elements != nullptr);
  }
  if (HasDeferred(phases)) {
    context.WriteString(p_source);
    // The count and its elements appear only together with a non-zero referent, which is the
    // condition under which Unpack looks for them.
    if (p_elements) PackElements(context, p_elements, c_elements);
  }
}

uint64_t OpPolicyElementList::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    size += NdrStringSize(p_source);
    if (p_elements) size += ElementsSize(p_elements, c_elements);
  }
  return size;
}

// ---- OpPolicyPart ------------------------------------------------------------------

void OpPolicyPart::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    c_element_lists = context.ReadUInt32();
    // Kept until the deferred phase. When the part is reached through an array or pointer, other
    // data may be read in between, so it cannot be looked up again.
    lists_referent = context.ReadReferent();
    extension.Unpack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases) && lists_referent != 0) {
    uint32_t count = 0;
    // Each list holds an array itself, so this recursion reads the fixed parts of all lists first,
    // then list 0 with its elements, then list 1 with its own.
    p_element_lists = ReadArray<OpPolicyElementList>(context, c_element_lists, count);
    UnpackElements(context, p_element_lists, count);
  }
}

void OpPolicyPart::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    context.WriteUInt32(c_element_lists);
    context.WriteReferent(p_element_lists != nullptr);
    extension.Pack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases)) {
    if (p_element_lists) PackElements(context, p_element_lists, c_element_lists);
    extension.Pack(context, kNdrPhaseDeferred);
  }
}

uint64_t OpPolicyPart::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    if (p_element_lists) size += ElementsSize(p_element_lists, c_element_lists);
    // Deferred phase only: the extension's fixed fields are embedded in this record and already
    // counted in `kFixedSize`.
    size += extension.Size(kNdrPhaseDeferred);
  }
  return size;
}

// ---- OdjPolicyDnsDomainInfo -------------------------------------------------------------

void OdjPolicyDnsDomainInfo::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // The three string descriptors lie inside the record, so just their fixed fields are read
    // here. Their texts follow after the GUID and the SID's referent, in the same order as the
    // descriptors.
    name.Unpack(context, kNdrPhaseScalars);
    dns_domain_name.Unpack(context, kNdrPhaseScalars);
    dns_forest_name.Unpack(context, kNdrPhaseScalars);
    domain_guid = context.ReadGuid();
    sid_referent = context.ReadReferent();
  }
  if (HasDeferred(phases)) {
    name.Unpack(context, kNdrPhaseDeferred);
    dns_domain_name.Unpack(context, kNdrPhaseDeferred);
    dns_forest_name.Unpack(context, kNdrPhaseDeferred);
    // The SID is a true optional pointer: with referent 0 there is no count and no data, and `sid`
    // stays null.
    if (sid_referent != 0) sid = context.ReadSid();
  }
}

void OdjPolicyDnsDomainInfo::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    name.Pack(context, kNdrPhaseScalars);
    dns_domain_name.Pack(context, kNdrPhaseScalars);
    dns_forest_name.Pack(context, kNdrPhaseScalars);
    context.WriteGuid(domain_guid);
    context.WriteReferent(sid != nullptr);
  }
  if (HasDeferred(phases)) {
    name.Pack(context, kNdrPhaseDeferred);
    dns_domain_name.Pack(context, kNdrPhaseDeferred);
    dns_forest_name.Pack(context, kNdrPhaseDeferred);
    if (sid) context.WriteSid(*sid);
  }
}

uint64_t OdjPolicyDnsDomainInfo::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    size += name.Size(kNdrPhaseDeferred) + dns_domain_name.Size(kNdrPhaseDeferred) +
            dns_forest_name.Size(kNdrPhaseDeferred);
    // NdrSidSize leaves out the conformance count, hence the 4: a SID with four sub-authorities
    // adds 4 + 24 = 28. Without a SID not even that count is written.
    if (sid) size += 4 + NdrSidSize(sid);
  }
  return size;
}

// ---- DomainControllerInfo ---------------------------------------------------------------

void DomainControllerInfo::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // The six string referents are read only to move past them. They surround the address type,
    // the GUID and the flags, so the order of these calls is the wire layout.
    context.ReadReferent();
    context.ReadReferent();
    domain_controller_address_type = context.ReadUInt32();
    domain_guid = context.ReadGuid();
    context.ReadReferent();
    context.ReadReferent();
    flags = context.ReadUInt32();
    context.ReadReferent();
    context.ReadReferent();
  }
  if (HasDeferred(phases)) {
    // The texts follow in the order of their referents above. The list is repeated in Pack and
    // Size; a name moved in Pack or here alone would exchange fields without any error.
    for (std::u16string* text : {&domain_controller_name, &domain_controller_address, &domain_name,
                                 &dns_forest_name, &dc_site_name, &client_site_name})
      context.ReadString(*text);
  }
}

void DomainControllerInfo::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    WriteStringReferent(context, domain_controller_name);
    WriteStringReferent(context, domain_controller_address);
    context.WriteUInt32(domain_controller_address_type);
    context.WriteGuid(domain_guid);
    WriteStringReferent(context, domain_name);
    WriteStringReferent(context, dns_forest_name);
    context.WriteUInt32(flags);
    WriteStringReferent(context, dc_site_name);
    WriteStringReferent(context, client_site_name);
  }
  if (HasDeferred(phases)) {
    // An empty name still takes 16 bytes (three counts, a NUL and a pad unit), since the reader
    // expects six bodies whatever the referents say.
    for (const std::u16string* text : {&domain_controller_name, &domain_controller_address, &domain_name,
                                       &dns_forest_name, &dc_site_name, &client_site_name})
      context.WriteString(*text);
  }
}

uint64_t DomainControllerInfo::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    for (const std::u16string* text : {&domain_controller_name, &domain_controller_address, &domain_name,
                                       &dns_forest_name, &dc_site_name, &client_site_name})
      size += NdrStringSize(*text);
  }
  return size;
}

// ---- OdjWin7Blob ---------------------------------------------------------------------------

OdjWin7Blob::~OdjWin7Blob() { WipeSecret(lp_machine_password); }

void OdjWin7Blob::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // Referents of the domain, the machine name and the password, whose texts are read first in
    // the deferred phase. The two records after them are embedded, not pointed to, so their fixed
    // fields come in the middle of this one.
    context.ReadReferent();
    context.ReadReferent();
    context.ReadReferent();
    filler = context.ReadUInt32();
    dns_domain_info.Unpack(context, kNdrPhaseScalars);
    dc_info.Unpack(context, kNdrPhaseScalars);
    options = context.ReadUInt32();
  }
  if (HasDeferred(phases)) {
    context.ReadString(lp_domain);
    context.ReadString(lp_machine_name);
    // The password is held as plain text in the record until the destructor hands it to
    // WipeSecret, that is, until the memory context lets go of a decoded blob.
    context.ReadString(lp_machine_password);
    dns_domain_info.Unpack(context, kNdrPhaseDeferred);
    dc_info.Unpack(context, kNdrPhaseDeferred);
  }
}

void OdjWin7Blob::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    WriteStringReferent(context, lp_domain);
    WriteStringReferent(context, lp_machine_name);
    WriteStringReferent(context, lp_machine_password);
    // A constant and not the `filler` member, so whatever value was decoded is replaced when the
    // record is packed again.
    context.WriteUInt32(0xFFFFFFFF);
    dns_domain_info.Pack(context, kNdrPhaseScalars);
    dc_info.Pack(context, kNdrPhaseScalars);
    context.WriteUInt32(options);
  }
  if (HasDeferred(phases)) {
    context.WriteString(lp_domain);
    context.WriteString(lp_machine_name);
    context.WriteString(lp_machine_password);
    dns_domain_info.Pack(context, kNdrPhaseDeferred);
    dc_info.Pack(context, kNdrPhaseDeferred);
  }
}

uint64_t OdjWin7Blob::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    // The embedded records add only their deferred data; their fixed fields are part of this
    // record's `kFixedSize`.
    size += NdrStringSize(lp_domain) + NdrStringSize(lp_machine_name) + NdrStringSize(lp_machine_password) +
            dns_domain_info.Size(kNdrPhaseDeferred) + dc_info.Size(kNdrPhaseDeferred);
  }
  return size;
}

// ---- OpJoinProv3Part ---------------------------------------------------------------------

void OpJoinProv3Part::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    rid = context.ReadUInt32();
    context.ReadReferent();
  }
  // This SID is text, read like every other string here, and not the binary form that ReadSid
  // handles.
  if (HasDeferred(phases)) context.ReadString(lp_sid);
}

void OpJoinProv3Part::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    context.WriteUInt32(rid);
    WriteStringReferent(context, lp_sid);
  }
  if (HasDeferred(phases)) context.WriteString(lp_sid);
}

uint64_t OpJoinProv3Part::Size(NdrPhases phases) const {
  return (HasScalars(phases) ? kFixedSize : 0) + (HasDeferred(phases) ? NdrStringSize(lp_sid) : 0);
}

// ---- OpPackagePart ---------------------------------------------------------------------------

bool OpPackagePart::HasPart() const {
  // `part_type` alone decides which of the three pointers counts; one that is set under another
  // type is ignored. An unknown type has no part, so it is packed with referent 0 and no data.
  if (part_type == kOdjGuidJoinProvider) return win7_blob != nullptr;
  if (part_type == kOdjGuidJoinProvider3) return join_prov3.value != nullptr;
  if (part_type == kOdjGuidPolicyProvider) return policy.value != nullptr;
  return false;
}

uint64_t OpPackagePart::PartSize() const {
  // The size on the wire: header, body and padding. The first type wraps the record itself, the
  // other two a pointer to it, which adds a 4-byte referent to the body.
  if (part_type == kOdjGuidJoinProvider) return Win7BlobSize(win7_blob);
  if (part_type == kOdjGuidJoinProvider3)
    return NdrCustomType<NdrPointer<OpJoinProv3Part>>::Size(join_prov3, kNdrPhaseAll);
  if (part_type == kOdjGuidPolicyProvider) return NdrCustomType<NdrPointer<OpPolicyPart>>::Size(policy, kNdrPhaseAll);
  return 0;
}

void OpPackagePart::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    part_type = context.ReadGuid();
    ul_flags = context.ReadUInt32();
    cb_part = context.ReadUInt32();
    // Type, size and referent are all stored now, as the deferred phase needs them to choose the
    // decoder, check the size and decide whether there is a part at all.
    part_referent = context.ReadReferent();
    extension.Unpack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases) && part_referent != 0) {
    // The branches must name the same forms as PartSize and Pack. Reading a direct record as a
    // pointer, or the reverse, would shift its fields by the 4 bytes of a referent.
    UnpackNested(context, cb_part, [&] {
      if (part_type == kOdjGuidJoinProvider) {
        win7_blob = UnpackWin7Blob(context);
      } else if (part_type == kOdjGuidJoinProvider3) {
        NdrCustomType<NdrPointer<OpJoinProv3Part>>::Unpack(context, join_prov3, kNdrPhaseAll);
      } else if (part_type == kOdjGuidPolicyProvider) {
        NdrCustomType<NdrPointer<OpPolicyPart>>::Unpack(context, policy, kNdrPhaseAll);
      }
      // Any other part is skipped whole, and nothing is kept of it.
    });
  }
}

void OpPackagePart::Pack(NdrPackContext& context, NdrPhases phases) const {
  const bool has_part = HasPart();
  if (HasScalars(phases)) {
    context.WriteGuid(part_type);
    context.WriteUInt32(ul_flags);
    // Computed from the part and not taken from `cb_part`, so the field stays right after a
    // decoded part has been changed.
    context.WriteUInt32(static_cast<uint32_t>(PartSize()));
    context.WriteReferent(has_part);
    extension.Pack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases) && has_part) {
    // Repeats the size from the fixed part, since UnpackNested refuses a part whose two sizes
    // differ.
    context.WriteUInt32(static_cast<uint32_t>(PartSize()));
    if (part_type == kOdjGuidJoinProvider) {
      NdrCustomType<OdjWin7Blob>::Pack(context, *win7_blob, kNdrPhaseAll);
    } else if (part_type == kOdjGuidJoinProvider3) {
      NdrCustomType<NdrPointer<OpJoinProv3Part>>::Pack(context, join_prov3, kNdrPhaseAll);
    } else if (part_type == kOdjGuidPolicyProvider) {
      NdrCustomType<NdrPointer<OpPolicyPart>>::Pack(context, policy, kNdrPhaseAll);
    }
  }
}

uint64_t OpPackagePart::Size(NdrPhases phases) const {
  // HasPart has to be asked first, because PartSize is not 0 for a null pointer: 16 bytes of
  // header, 4 of referent and 4 of padding make 24.
  return (HasScalars(phases) ? kFixedSize : 0) + (HasDeferred(phases) && HasPart() ? 4 + PartSize() : 0);
}

// ---- OpPackagePartCollection ---------------------------------------------------------------

void OpPackagePartCollection::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    c_parts = context.ReadUInt32();
    parts_referent = context.ReadReferent();
    extension.Unpack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases) && parts_referent != 0) {
    uint32_t count = 0;
    // The parts land in one block of the memory context, and `p_parts` does not own them.
    // `c_parts` is at most the count read, so walking the array by it stays inside the block.
    p_parts = ReadArray<OpPackagePart>(context, c_parts, count);
    UnpackElements(context, p_parts, count);
  }
}

void OpPackagePartCollection::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    context.WriteUInt32(c_parts);
    context.WriteReferent(p_parts != nullptr);
    extension.Pack(context, kNdrPhaseScalars);
  }
  // Writes `c_parts` elements, so that field must match the array when a collection is built by
  // hand.
  if (HasDeferred(phases) && p_parts) PackElements(context, p_parts, c_parts);
}

uint64_t OpPackagePartCollection::Size(NdrPhases phases) const {
  return (HasScalars(phases) ? kFixedSize : 0) + (HasDeferred(phases) && p_parts ? ElementsSize(p_parts, c_parts) : 0);
}

// ---- OpPackagePartCollectionBlob -----------------------------------------------------------

void OpPackagePartCollectionBlob::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // Covers the nested serialisation from its header on. After the count the wire holds a 16-byte
    // header, the referent of the collection and then the collection itself.
    cb_blob = context.ReadUInt32();
    referent = context.ReadReferent();
  }
  if (HasDeferred(phases) && referent != 0) {
    UnpackNested(context, cb_blob, [&] {
      NdrCustomType<NdrPointer<OpPackagePartCollection>>::Unpack(context, collection, kNdrPhaseAll);
    });
  }
}

void OpPackagePartCollectionBlob::Pack(NdrPackContext& context, NdrPhases phases) const {
  // Both phases write this number and must agree on it, so it is computed ahead of either. It
  // walks the whole collection, which holds for every level of nesting, as each one measures its
  // contents again.
  const auto wrapped_size =
      static_cast<uint32_t>(NdrCustomType<NdrPointer<OpPackagePartCollection>>::Size(collection, kNdrPhaseAll));
  if (HasScalars(phases)) {
    context.WriteUInt32(wrapped_size);
    context.WriteReferent(collection.value != nullptr);
  }
  if (HasDeferred(phases) && collection.value != nullptr) {
    context.WriteUInt32(wrapped_size);
    NdrCustomType<NdrPointer<OpPackagePartCollection>>::Pack(context, collection, kNdrPhaseAll);
  }
}

uint64_t OpPackagePartCollectionBlob::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases) && collection.value != nullptr)
    size += 4 + NdrCustomType<NdrPointer<OpPackagePartCollection>>::Size(collection, kNdrPhaseAll);
  return size;
}

// ---- OpPackage ---------------------------------------------------------------------------------

void OpPackage::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    // Stored but not consulted here: the wrapped collection is decoded as it lies on the wire,
    // whatever the type says.
    encryption_type = context.ReadGuid();
    encryption_context.Unpack(context, kNdrPhaseScalars);
    wrapped_part_collection.Unpack(context, kNdrPhaseScalars);
    // Read and written back as stored. Unlike the size inside `wrapped_part_collection`, it is not
    // recomputed when the collection changes.
    cb_decrypted_part_collection = context.ReadUInt32();
    extension.Unpack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases)) {
    // The deferred data of the three embedded blobs follows in the order of their fixed fields.
    // Each one reads nothing when its referent is 0.
    encryption_context.Unpack(context, kNdrPhaseDeferred);
    wrapped_part_collection.Unpack(context, kNdrPhaseDeferred);
    extension.Unpack(context, kNdrPhaseDeferred);
  }
}

void OpPackage::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    context.WriteGuid(encryption_type);
    encryption_context.Pack(context, kNdrPhaseScalars);
    wrapped_part_collection.Pack(context, kNdrPhaseScalars);
    context.WriteUInt32(cb_decrypted_part_collection);
    extension.Pack(context, kNdrPhaseScalars);
  }
  if (HasDeferred(phases)) {
    // Same order as in Unpack. The blobs carry no tag that names them, so an exchange would go
    // unnoticed until a size or header check failed.
    encryption_context.Pack(context, kNdrPhaseDeferred);
    wrapped_part_collection.Pack(context, kNdrPhaseDeferred);
    extension.Pack(context, kNdrPhaseDeferred);
  }
}

uint64_t OpPackage::Size(NdrPhases phases) const {
  uint64_t size = HasScalars(phases) ? kFixedSize : 0;
  if (HasDeferred(phases)) {
    size += encryption_context.Size(kNdrPhaseDeferred) + wrapped_part_collection.Size(kNdrPhaseDeferred) +
            extension.Size(kNdrPhaseDeferred);
  }
  return size;
}

// ---- OdjBlob -------------------------------------------------------------------------------------

bool OdjBlob::HasBlob() const {
  // The format number plays the part that the GUID plays in a package part: it selects the one
  // pointer that counts. Other formats have no blob.
  if (ul_odj_format == kOdjFormatWin7Blob) return win7_blob != nullptr;
  if (ul_odj_format == kOdjFormatOpPackage) return package.value != nullptr;
  return false;
}

uint64_t OdjBlob::BlobSize() const {
  // The older format is a bare record, the package goes through a pointer; Unpack and Pack must
  // make the same distinction.
  if (ul_odj_format == kOdjFormatWin7Blob) return Win7BlobSize(win7_blob);
  if (ul_odj_format == kOdjFormatOpPackage) return NdrCustomType<NdrPointer<OpPackage>>::Size(package, kNdrPhaseAll);
  return 0;
}

void OdjBlob::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    ul_odj_format = context.ReadUInt32();
    cb_blob = context.ReadUInt32();
    referent = context.ReadReferent();
  }
  if (HasDeferred(phases) && referent != 0) {
    // The two copies of the size are compared even for an unknown format, whose bytes are then
    // skipped. Such an entry keeps its format number but no blob, so packing it again writes size
    // 0 and referent 0.
    UnpackNested(context, cb_blob, [&] {
      if (ul_odj_format == kOdjFormatWin7Blob) {
        win7_blob = UnpackWin7Blob(context);
      } else if (ul_odj_format == kOdjFormatOpPackage) {
        NdrCustomType<NdrPointer<OpPackage>>::Unpack(context, package, kNdrPhaseAll);
      }
    });
  }
}

void OdjBlob::Pack(NdrPackContext& context, NdrPhases phases) const {
  const bool has_blob = HasBlob();
  if (HasScalars(phases)) {
    context.WriteUInt32(ul_odj_format);
    // Derived from the contents; the `cb_blob` member only serves decoding.
    context.WriteUInt32(static_cast<uint32_t>(BlobSize()));
    context.WriteReferent(has_blob);
  }
  if (HasDeferred(phases) && has_blob) {
    context.WriteUInt32(static_cast<uint32_t>(BlobSize()));
    if (ul_odj_format == kOdjFormatWin7Blob) {
      NdrCustomType<OdjWin7Blob>::Pack(context, *win7_blob, kNdrPhaseAll);
    } else {
      // A plain else is enough, since HasBlob has already ruled out every format but these two.
      NdrCustomType<NdrPointer<OpPackage>>::Pack(context, package, kNdrPhaseAll);
    }
  }
}

uint64_t OdjBlob::Size(NdrPhases phases) const {
  return (HasScalars(phases) ? kFixedSize : 0) + (HasDeferred(phases) && HasBlob() ? 4 + BlobSize() : 0);
}

// ---- OdjProvisionData ------------------------------------------------------------------------------

void OdjProvisionData::Unpack(NdrUnpackContext& context, NdrPhases phases) {
  if (HasScalars(phases)) {
    version = context.ReadUInt32();
    ulc_blobs = context.ReadUInt32();
    blobs_referent = context.ReadReferent();
  }
  if (HasDeferred(phases) && blobs_referent != 0) {
    uint32_t count = 0;
    // The count is checked twice before the block exists: against `ulc_blobs`, by which users walk
    // the array, and against the remaining input.
    p_blobs = ReadArray<OdjBlob>(context, ulc_blobs, count);
    UnpackElements(context, p_blobs, count);
  }
}

void OdjProvisionData::Pack(NdrPackContext& context, NdrPhases phases) const {
  if (HasScalars(phases)) {
    context.WriteUInt32(version);
    context.WriteUInt32(ulc_blobs);
    context.WriteReferent(p_blobs != nullptr);
  }
  // The array is written even without blobs (as an empty one).
  if (HasDeferred(phases)) PackElements(context, p_blobs, p_blobs ? ulc_blobs : 0);
}

uint64_t OdjProvisionData::Size(NdrPhases phases) const {
  // A null array is passed on with count 0 whatever `ulc_blobs` says, as in Pack; the 4 bytes of
  // its count remain, and no element is touched.
  return (HasScalars(phases) ? kFixedSize : 0) +
         (HasDeferred(phases) ? ElementsSize(p_blobs, p_blobs ? ulc_blobs : 0) : 0);
}

// ---- Name tables ----------------------------------------------------------------------------------------

namespace {

struct FlagName {
  const char* name;
  uint32_t value;
  const char* description;
};

// The rows are printed in this order. Bits without a row, such as 0x00000002, get no line of their
// own and show only in the value handed to the header line.
constexpr FlagName kDcFlags[] = {
    {"DS_PDC_FLAG", 0x00000001, "DC is PDC of Domain"},
    {"DS_GC_FLAG", 0x00000004, "DC is a GC of forest"},
    {"DS_LDAP_FLAG", 0x00000008, "Server supports an LDAP server"},
    {"DS_DS_FLAG", 0x00000010, "DC supports a DS and is a Domain Controller"},
    {"DS_KDC_FLAG", 0x00000020, "DC is running KDC service"},
    {"DS_TIMESERV_FLAG", 0x00000040, "DC is running time service"},
    {"DS_CLOSEST_FLAG", 0x00000080, "DC is in closest site to client"},
    {"DS_WRITABLE_FLAG", 0x00000100, "DC has a writable DS"},
    {"DS_GOOD_TIMESERV_FLAG", 0x00000200, "DC is running time service (and has clock hardware)"},
    {"DS_NDNC_FLAG", 0x00000400, "DomainName is non-domain NC serviced by the LDAP server"},
    {"DS_SELECT_SECRET_DOMAIN_6_FLAG", 0x00000800, "DC has some secrets"},
    {"DS_FULL_SECRET_DOMAIN_6_FLAG", 0x00001000, "DC has all secrets"},
    {"DS_WS_FLAG", 0x00002000, "DC is running web service"},
    {"DS_DNS_CONTROLLER_FLAG", 0x20000000, "DomainControllerName is a DNS name"},
    {"DS_DNS_DOMAIN_FLAG", 0x40000000, "DomainName is a DNS name"},
    {"DS_DNS_FOREST_FLAG", 0x80000000, "DnsForestName is a DNS name"},
};

// The position in this table is the registry type's number: REG_SZ is 1, REG_DWORD 4 and REG_QWORD
// 11. A name inserted or moved would mislabel those after it.
constexpr const char* kRegistryTypeNames[] = {
    "REG_NONE",      "REG_SZ",         "REG_EXPAND_SZ",
    "REG_BINARY",    "REG_DWORD",      "REG_DWORD_BIG_ENDIAN",
    "REG_LINK",      "REG_MULTI_SZ",   "REG_RESOURCE_LIST",
    "REG_FULL_RESOURCE_DESCRIPTOR",    "REG_RESOURCE_REQUIREMENTS_LIST",
    "REG_QWORD",
};

}  // namespace

void DomainControllerFlagsToText(uint32_t flags) {
  PrintConsoleLine(FormatStr(kRsOdjFlagHeader, flags));
  // Prints to the console and returns nothing. Each row gets a line whether its bit is set or not:
  // for flags 0x5 the first two say "True" and the others "False".
  for (const FlagName& flag : kDcFlags) {
    PrintConsoleLine(FormatStr(kRsOdjFlagLine, flag.name, flag.value, (flags & flag.value) ? "True" : "False",
                               flag.description));
  }
}

std::string RegistryValueTypeToText(uint32_t type) {
  // The range test guards the index, as the type may come straight from decoded data. 11 gives
  // "REG_QWORD (11)" and 12, the first one past the table, "REG_UNKNOWN (12)".
  const char* name = type < std::size(kRegistryTypeNames) ? kRegistryTypeNames[type] : "REG_UNKNOWN";
  return std::string(name) + " (" + std::to_string(type) + ")";
}

}  // namespace kavo
