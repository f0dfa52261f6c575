// Parsing reassembled picture sets into the stream's records. Every length a
// device sends is checked against the set and against the records' fixed
// arrays before anything is copied; a set that breaks one is dropped whole.
#include <stdlib.h>
#include <string.h>

#include "realimage_internal.h"

namespace {

// Turns a reassembled picture set into the stream's record for its kind and passes that record to
// the callback. The set's type selects one of three parsers; each first clears its record, then
// walks the elements by offset, checking lengths before copying. Numbers are read as little-endian
// bytes, whatever the host's order. The entry structs stay allocated from set to set and only
// their contents are replaced, so a parse that fails halfway leaves nothing the next clear, or
// realimage_free_sets at the end, does not free.
uint32_t rd32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An empty picture gives a null pointer, matching its size of 0.
uint8_t *copy_bytes(const uint8_t *p, uint32_t n) {
  if (n == 0) return nullptr;
  uint8_t *out = static_cast<uint8_t *>(malloc(n));
  if (out == nullptr) OS_LOG_F("malloc(%u) == NULL", n);
  memcpy(out, p, n);
  return out;
}

// Unlike copy_bytes, an empty text gives an allocated empty string. The terminator is added here
// because the length alone ends the text in the set.
char *copy_text(const uint8_t *p, uint32_t n) {
  char *out = static_cast<char *>(malloc(size_t(n) + 1));
  if (out == nullptr) OS_LOG_F("malloc(%u) == NULL", n + 1);
  memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

// The entry is allocated on first use and reused afterwards. The six info words are little-endian:
// bytes 0x34 0x12 become 0x1234. Freeing the old data matters within a set as well, as a second
// full picture in a face set replaces the first.
void fill_pic(realimage_pic *&slot, const uint8_t *info12, uint32_t size, const uint8_t *bytes) {
  if (slot == nullptr) slot = static_cast<realimage_pic *>(calloc(1, sizeof(realimage_pic)));
  if (slot == nullptr) OS_LOG_F("realimage_pic == NULL");
  for (int i = 0; i < 6; i++) slot->info[i] = uint16_t(info12[2 * i] | info12[2 * i + 1] << 8);
  free(slot->data);
  slot->size = size;
  slot->data = copy_bytes(bytes, size);
}

// Keeps the struct itself, so a non-null entry does not mean the current set filled it; the
// record's counts, or the entry's data, tell that.
void clear_pic(realimage_pic *p) {
  if (p == nullptr) return;
  free(p->data);
  p->data = nullptr;
  p->size = 0;
}

void clear_face(face_real_image &f) {
  clear_pic(f.full_data);
  // Walks the whole array and not just pic_num entries, because a set that failed midway filled
  // slots without setting the count.
  for (realimage_face *e : f.face_data) {
    if (e == nullptr) continue;
    free(e->data);
    free(e->face_info);
    e->data = nullptr;
    e->face_info = nullptr;
    e->size = 0;
  }
  f.pic_num = 0;
}

void clear_vca(vca_real_image &v) {
  free(v.vca_info);
  v.vca_info = nullptr;
  for (realimage_pic *p : v.vca_data) clear_pic(p);
  v.pic_num = 0;
}

void clear_its(its_real_image &t) {
  free(t.snap_info);
  t.snap_info = nullptr;
  for (realimage_pic *p : t.snap_data) clear_pic(p);
  clear_pic(t.plat_data);
  for (realimage_pic *p : t.face_data) clear_pic(p);
  t.snap_num = t.plat_num = t.face_num = 0;
}

// The element at `at`: its kind and length, when its 8-byte head and its
// whole length lie within the set and the length is above `min`.
bool element(const uint8_t *d, int len, int at, uint32_t min, uint32_t *kind, uint32_t *elen, const char *what) {
  if (at >= len) {
    OS_LOG_E("check_len >= netreal->realimage_head_info.data_len");
    return false;
  }
  // Tested before the two words are read; at is below len here, so the difference is positive.
  if (len - at < 8) {
    OS_LOG_E("element head past the set");
    return false;
  }
  *kind = rd32(d + at);
  *elen = rd32(d + at + 4);
  // The length includes the 8-byte head: with len 100 and at 60 it may be at most 40. As it must
  // also exceed min, each step moves forward, and the sum at + elen never passes len.
  if (*elen <= min || *elen > uint32_t(len - at)) {
    OS_LOG_E("%s", what);
    return false;
  }
  return true;
}

bool deal_face_image(netrealimage *r, const uint8_t *d, int len, int count) {
  face_real_image &f = r->face;
  clear_face(f);
  int at = 0, faces = 0;
  // Here count covers every element, the full picture included: a count of 3 with one full picture
  // and two faces ends with pic_num 2.
  for (int i = 0; i < count; i++) {
    uint32_t kind, elen;
    if (!element(d, len, at, 16, &kind, &elen, "face_len == NULL || *face_len <= sizeof(QkFullPicInfo)")) return false;
    const uint8_t *e = d + at;
    if (kind == 0) {
      // The element may be as short as 17 bytes, so the size word at offset 20 is read only once
      // elen is above 24. The 12 info bytes lie at 8 and the picture at 24.
      uint32_t psize = elen > 24 ? rd32(e + 20) : 0;
      if (elen <= 24 || psize > elen - 24) {
        OS_LOG_E("full_len == NULL || *full_len <= sizeof(QkFullPicInfo)");
        return false;
      }
      fill_pic(f.full_data, e + 8, psize, e + 24);
    } else {
      uint32_t psize = rd32(e + 8), tlen = rd32(e + 12);
      // Subtracting step by step avoids a 32-bit sum that could wrap. With elen 116 there are 100
      // bytes after the header; a picture of 60 leaves at most 40 for the text behind it.
      if (psize > elen - 16 || tlen > elen - 16 - psize) {
        OS_LOG_E("face picture or text past its element");
        return false;
      }
      if (faces >= REALIMAGE_MAX_FACES) {
        OS_LOG_E("more than %d faces", REALIMAGE_MAX_FACES);
        return false;
      }
      realimage_face *&slot = f.face_data[faces++];
      if (slot == nullptr) slot = static_cast<realimage_face *>(calloc(1, sizeof(realimage_face)));
      if (slot == nullptr) OS_LOG_F("realimage_face == NULL");
      slot->size = psize;
      slot->data = copy_bytes(e + 16, psize);
      slot->face_info = copy_text(e + 16 + psize, tlen);
    }
    at += int(elen);
  }
  f.pic_num = faces;
  f.type = 1;
  return true;
}

bool deal_vca_image(netrealimage *r, const uint8_t *d, int len, int count) {
  vca_real_image &v = r->vca;
  clear_vca(v);
  v.type = 2;
  int at = 0, pics = 0;
  // Here count covers pictures only, and a text element does not use it up. The walk stops at the
  // last picture, so a text is picked up only ahead of it. A set with too few pictures ends in the
  // failure of element().
  while (pics < count) {
    uint32_t kind, elen;
    if (!element(d, len, at, 20, &kind, &elen, "vca_len == NULL || *vca_len <= sizeof(VCAPicInfo)")) return false;
    const uint8_t *e = d + at;
    uint32_t size = rd32(e + 8);
    if (kind == 7) {
      if (size > elen - 12) {
        OS_LOG_E("vca text past its element");
        return false;
      }
      free(v.vca_info);
      v.vca_info = copy_text(e + 12, size);
    } else {
      // Lengths 21 to 23 pass element(), and elen - 24 would wrap for them, so the lower bound is
      // tested first. Exactly 24 is a picture of 0 bytes.
      if (elen < 24 || size > elen - 24) {
        OS_LOG_E("vca picture past its element");
        return false;
      }
      if (pics >= REALIMAGE_MAX_VCA) {
        OS_LOG_E("more than %d vca pictures", REALIMAGE_MAX_VCA);
        return false;
      }
      fill_pic(v.vca_data[pics++], e + 12, size, e + 24);
    }
    at += int(elen);
  }
  v.pic_num = pics;
  return true;
}

bool deal_its_image(netrealimage *r, const uint8_t *d, int len, int count) {
  its_real_image &t = r->its;
  clear_its(t);
  t.type = 3;
  const int snap_len = 4 + REALIMAGE_SNAP_INFO_LEN;
  // The set opens with a type word and the snapshot record, 4 + 1268 = 1272 bytes, all present
  // before anything is read.
  if (len < snap_len || rd32(d) != 6) {
    OS_LOG_E("type [%d] != ITS_SNAP_PIC_INFO data error", len >= 4 ? int(rd32(d)) : -1);
    return false;
  }
  t.snap_info = copy_bytes(d + 4, REALIMAGE_SNAP_INFO_LEN);
  int at = snap_len, counted = 0;
  while (counted < count) {
    if (at >= len) {
      OS_LOG_E("check_len >= netreal->realimage_head_info.data_len");
      return false;
    }
    if (len - at < 20) {
      OS_LOG_E("its element head past the set");
      return false;
    }
    const uint8_t *e = d + at;
    // These elements carry no total length, only the picture's size at offset 16 after the kind
    // and 12 info bytes. An element at 1272 with a size of 500 puts the next one at 1272 + 20 +
    // 500 = 1792.
    uint32_t kind = rd32(e), size = rd32(e + 16);
    if (size > uint32_t(len - at - 20)) {
      OS_LOG_E("its picture past the set");
      return false;
    }
    realimage_pic **slot = nullptr;
    if (kind == 3) {
      if (t.snap_num >= REALIMAGE_MAX_SNAPS) return OS_LOG_E("more than 8 snapshots"), false;
      slot = &t.snap_data[t.snap_num++];
    } else if (kind == 4) {
      if (t.plat_num >= 1) return OS_LOG_E("more than 1 plate"), false;
      slot = &t.plat_data;
      t.plat_num++;
    } else if (kind == 5) {
      if (t.face_num >= REALIMAGE_MAX_ITS_FACES) return OS_LOG_E("more than 3 its faces"), false;
      slot = &t.face_data[t.face_num++];
    }
    // An element of another kind is stepped over without being counted, so count refers to
    // snapshots, plates and faces together.
    if (slot != nullptr) {
      fill_pic(*slot, e + 4, size, e + 20);
      counted++;
    }
    at += 20 + int(size);
  }
  return true;
}

}  // namespace

bool realimage_parse_set(netrealimage *r, const uint8_t *data, int len, const realimage_head_info &head) {
  void *rec = nullptr;
  int rec_len = 0;
  switch (head.type) {
    case 1:
      if (!deal_face_image(r, data, len, head.pic_count)) return OS_LOG_E("deal_face_image() failed"), false;
      rec = &r->face;
      rec_len = int(sizeof r->face);
      break;
    case 2:
      if (!deal_vca_image(r, data, len, head.pic_count)) return OS_LOG_E("deal_vca_image() failed"), false;
      rec = &r->vca;
      rec_len = int(sizeof r->vca);
      break;
    case 3:
      if (!deal_its_image(r, data, len, head.pic_count)) return OS_LOG_E("deal_its_image() failed"), false;
      rec = &r->its;
      rec_len = int(sizeof r->its);
      break;
    default:
      OS_LOG_E("unkown type:%d", int(head.type));
      return false;
  }
  // Called on the parsing thread with the stream's own record, not a copy; the next set of the
  // same kind overwrites it. Without a callback the set is still parsed and counts as a success.
  if (r->callback != nullptr) r->callback(r->handle, 2, rec, rec_len, r->user);
  return true;
}

void realimage_free_sets(netrealimage *r) {
  // Contents go first, while the entries that point to them still exist. The entry pointers are
  // not reset afterwards, so the records must not be used again; destroy_image deletes the object
  // right after.
  clear_face(r->face);
  clear_vca(r->vca);
  clear_its(r->its);
  free(r->face.full_data);
  for (realimage_face *e : r->face.face_data) free(e);
  for (realimage_pic *p : r->vca.vca_data) free(p);
  for (realimage_pic *p : r->its.snap_data) free(p);
  free(r->its.plat_data);
  for (realimage_pic *p : r->its.face_data) free(p);
}
