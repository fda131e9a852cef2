-- The current track's first artwork as the bytes Music keeps for it: JPEG
-- or PNG data («data JPEG…», «data PNGf…»), not a converted picture. A
-- track without artwork fails with Music's -1728.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	return raw data of artwork 1 of current track
end tell
