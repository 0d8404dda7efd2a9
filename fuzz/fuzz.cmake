# fuzz targets and their corpus replays are listed here
