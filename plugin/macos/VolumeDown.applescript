-- Lowers Music's own volume by 10, down to 0.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	set newVolume to (sound volume) - 10
	if newVolume < 0 then set newVolume to 0
	set sound volume to newVolume
end tell
