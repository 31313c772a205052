"""The host's slice builder and id-buffer codecs, under the name test_walker, test_entries and
test_walk_shortcuts still import them by; new code imports host.slices."""

from host.slices import build_slices, class_bitmap, id_buffer, read_ids  # noqa: F401
