"""korval: ground classification of airborne LiDAR point clouds on the
_korval_native core."""
