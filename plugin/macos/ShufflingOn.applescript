-- Turns shuffle on.
if application "Music" is not running then
	error "Music got an error: Application isn't running." number -600
end if
tell application "Music"
	set shuffle enabled to true
end tell
